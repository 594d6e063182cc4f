// How a conversion weighs its issues and names its failures, as tables.

import { describe, expect, it } from 'vitest';
import { finalizeCode, finalizeDetail, isFinalizeInUse, sessionFailureKind, stagingDisposition } from '../../storage/conversionFailure';
import { issueClass, issueFingerprint, isGating, sortIssues } from '../../storage/conversionGate';
import { gateIssue, infoIssue, NOTE_BODY_SUBJECT, type PreservationIssue } from '../../storage/conversionIssues';

const drift = (d: Partial<NonNullable<PreservationIssue['drift']>>) =>
  gateIssue('mirror-drift', '.orderindex', { drift: { dbReadFailed: false, state: 'ok', unknown: false, pending: 0, ...d } });
const files = [{ relPath: 'n1/._data/report.docx' }];

describe('issue classes', () => {
  it.each<[string, PreservationIssue, string]>([
    ['a hard kind', gateIssue('unsafe-resource-path', 'x'), 'hard'],
    ['a missing note body listing no files', gateIssue('missing-body', 'n1', { subject: NOTE_BODY_SUBJECT }), 'silent'],
    ['a missing note body with files left', gateIssue('missing-body', 'n1', { subject: NOTE_BODY_SUBJECT, files }), 'ask'],
    ['a missing resource', gateIssue('missing-body', 'n1', { subject: 'a.png', detail: 'a.png' }), 'ask'],
    [
      'a missing resource named like the body',
      gateIssue('missing-body', 'n1', { subject: NOTE_BODY_SUBJECT, detail: NOTE_BODY_SUBJECT }),
      'ask',
    ],
    ['an orphan folder without files', gateIssue('orphan-folder', 'n9'), 'silent'],
    ['an orphan folder with files', gateIssue('orphan-folder', 'n9', { files }), 'ask'],
    ['Thumbs.db', gateIssue('unknown-file', 'n1/Thumbs.db'), 'silent'],
    ['an office lock file', gateIssue('unknown-file', '~$report.docx'), 'silent'],
    ['a conflict copy of an index file', gateIssue('unknown-file', '.orderindex.bak (1)'), 'silent'],
    ['a document', gateIssue('unknown-file', 'n1/._data/report.docx', { files }), 'ask'],
    ['an excluded note', gateIssue('excluded-note', 'x'), 'silent'],
    ['a drift with no reason', drift({ unknown: true }), 'silent'],
    ['a drift with pending changes', drift({ pending: 2 }), 'ask'],
    ['a drift of a future mirror', drift({ state: 'bak-future' }), 'ask'],
    ['an unknown meta key', infoIssue('unknown-meta-key', 'meta.x'), 'ask'],
  ])('%s', (_name, issue, cls) => expect(issueClass(issue)).toBe(cls));

  it('an unknown encrypted column gates only when the source is encrypted', () => {
    const col = infoIssue('unknown-encrypted-column', 'notes.secret');
    expect([isGating(col, 'setup'), isGating(col, 'remove'), isGating(col, 'rebuild')]).toEqual([false, true, true]);
    expect(sortIssues([col, gateIssue('path-too-long', 'p'), gateIssue('unknown-file', 'thumbs.db')], 'remove')).toMatchObject({
      hard: [{ kind: 'path-too-long' }],
      blocking: [{ kind: 'unknown-encrypted-column' }],
      info: [],
      silent: [{ kind: 'unknown-file' }],
    });
  });
});

describe('issue fingerprint', () => {
  const ask = gateIssue('unknown-file', 'n1/._data/report.docx', { noteId: 'n1', files });
  it('is the SHA-256 of the sorted texts of the gating questions only', async () => {
    const { createHash } = await import('node:crypto');
    const id = 'unknown-filegaten1n1/._data/report.docx';
    const expected = createHash('sha256')
      .update([`F${id}n1/._data/report.docx`, `I${id}`].sort().join(''))
      .digest('hex');
    expect(await issueFingerprint([ask, gateIssue('unknown-file', 'thumbs.db'), infoIssue('unknown-table', 't')], 'setup')).toBe(expected);
  });
  it('does not depend on order and changes with any listed file', async () => {
    const other = drift({ pending: 1, dbReadFailed: true });
    const fp = await issueFingerprint([ask, other], 'setup');
    expect(await issueFingerprint([other, ask], 'setup')).toBe(fp);
    expect(await issueFingerprint([{ ...ask, files: [...files, { relPath: 'n1/._data/b.txt' }] }, other], 'setup')).not.toBe(fp);
    expect(await issueFingerprint([ask, drift({ pending: 1 })], 'setup')).not.toBe(fp);
  });
});

describe('failures', () => {
  it.each([
    ['finalize-failed: RetriesExhausted(16)', 'rename_retries:16', 'F-rename16'],
    ['finalize-failed: Other(Os { code: 18, kind: CrossesDevices }) os error 18', 'rename_other:18', 'F-rename-other18'],
    ['finalize-failed: Other(unknown)', 'rename_other:na', 'F-rename-other'],
    ['finalize-failed: unverified digest', 'unverified', 'F-verify'],
    ['finalize-failed: notebookinfo-missing', 'unverified', 'F-verify'],
    ['invalid_final_name', 'invalid_name', 'F-name'],
    ['session_not_found', 'not_registered', 'F-reg'],
    ['lease-lost', 'abort:lease_lost', 'F-abort-lease_lost'],
    ['staging_open_in_pool', 'open_in_pool', 'F-pool'],
    ['invalid_master_key_format', 'key_unresolved', 'F-key'],
    ['staging_not_ready: .pvheartbeat.tmp', 'not_ready:heartbeat_tmp', 'F-ready-heartbeat_tmp'],
    ['staging_not_ready: notes.db-wal remains', 'not_ready:wal', 'F-ready-wal'],
    ['staging_not_ready: something', 'not_ready:other', 'F-ready-other'],
    ['disk on fire', 'other', 'F-other'],
  ])('finalize %s', (message, detail, code) => {
    expect(finalizeDetail(message)).toBe(detail);
    expect(finalizeCode(detail)).toBe(code);
  });

  it('calls a rename refused because the folder is held "in use" on Windows and Linux alike', () => {
    expect(['5', '32', '33', '1', '13', '16', '26'].every((n) => isFinalizeInUse(`rename_retries:${n}`))).toBe(true);
    expect(isFinalizeInUse('rename_retries:2')).toBe(false);
  });

  it.each([
    ['lease-lost: taken over', 'lease-lost'],
    ['preserve: notebook_key_unresolved', 'aborted-locked'],
    ['source_changed_since_plan: db', 'source-changed'],
    ['preserve_key_collision', 'staging-verify-failed'],
    ['anything', 'aborted-locked'],
  ])('a refused session "%s" is %s', (message, kind) => expect(sessionFailureKind(message)).toBe(kind));

  it.each([
    ['setup', 'source-changed', 'deletePlaintext'],
    ['setup', 'staging-verify-failed', 'keep'],
    ['remove', 'staging-verify-failed', 'deletePlaintext'],
    ['remove', 'finalize-failed', 'deletePlaintext'],
    ['remove', 'finalize-ambiguous', 'keep'],
    ['rebuild', 'source-changed', 'keep'],
  ] as const)('a failed %s after %s: %s', (direction, kind, disposition) => expect(stagingDisposition(direction, kind)).toBe(disposition));
});
