// The drive's pure parts: the merge of queued events into a list, the poll's back-off on a
// manual clock, and what the viewer refuses before reading a file.

import { afterEach, describe, expect, it } from 'vitest';
import * as S from '../../client/sessions';
import { mergeDriveEvents, type DriveNewFile } from '../../storage/driveEvents';
import { pollDelay, startPollLoop, type CycleOutcome } from '../../storage/drive';
import { DIRECT_PREVIEW_LIMIT, previewRefusal, viewerKind } from '../../storage/fileViewer';
import type { EncryptedResourceEntry, EncryptedResourceFolderEntry } from '../../storage/resourceTypes';
import { manualClock } from '../manualClock';

const NOW = '2026-01-01T00:00:00.000Z';
const res = (id: string, name: string, folder?: string): EncryptedResourceEntry => ({
  id,
  name,
  mimeType: 'image/png',
  size: 1,
  createdAt: NOW,
  updatedAt: NOW,
  ...(folder ? { folder } : {}),
});
const dir = (id: string, path: string, parent: string | null): EncryptedResourceFolderEntry => ({
  id,
  name: path.split('/').pop()!,
  path,
  parent,
});

describe('merging drive events into a list', () => {
  const lists = {
    resources: [res('r1', 'top.png', '/a'), res('r2', 'deep.png', '/a/c'), res('r3', 'other.png', '/b'), res('r4', 'root.png')],
    resourceFolders: [dir('fa', '/a', null), dir('fc', '/a/c', 'fa'), dir('fb', '/b', null)],
  };

  it('a folder rename moves the folder, the folders below it and every file in them', () => {
    const out = mergeDriveEvents(lists, [], [{ type: 'FolderRenamed', seq: 1, old_path: '/a', new_path: '/b/z', new_name: 'z' }], {
      now: NOW,
    });
    const folder = (id: string) => out.resources.find((r) => r.id === id)!.folder;
    expect([folder('r1'), folder('r2'), folder('r3'), folder('r4')]).toEqual(['/b/z', '/b/z/c', '/b', undefined]);
    const byId = new Map(out.resourceFolders.map((f) => [f.id, f]));
    expect(byId.get('fa')).toMatchObject({ path: '/b/z', name: 'z', parent: 'fb' });
    expect(byId.get('fc')).toMatchObject({ path: '/b/z/c', parent: 'fa' });
    expect(out.resourceFolders).toHaveLength(3);
    expect(out.removedFolderPaths).toEqual(['/a']);
  });

  it('applies new files and renames in seq order, skips listed ids and counts missing targets', () => {
    const files: DriveNewFile[] = [
      { id: 'n1', name: 'new.txt', size: 3, folder: '/a', resShardNum: 1, seq: 2 },
      { id: 'r4', name: 'dup.png', size: 3, folder: '/', resShardNum: 1, seq: 3 },
    ];
    const out = mergeDriveEvents(
      lists,
      files,
      [
        { type: 'FileRenamed', seq: 4, resource_id: 'n1', new_name: 'renamed.txt' },
        { type: 'FolderRenamed', seq: 1, old_path: '/a', new_path: '/q', new_name: 'q' },
        { type: 'FileMoved', seq: 5, resource_id: 'gone', new_folder: '/' },
        { type: 'FileDeleted', seq: 6, resource_id: 'r3', enc_path: '/x' },
      ],
      { now: NOW },
    );
    const n1 = out.resources.find((r) => r.id === 'n1')!;
    // The new file came after the rename of "/a", so its folder "/a" is made again.
    expect(n1).toMatchObject({ name: 'renamed.txt', folder: '/a', mimeType: 'text/plain' });
    expect(out.resources.find((r) => r.id === 'r4')!.name).toBe('root.png');
    expect(out.deleted.map((d) => d.entry.id)).toEqual(['r3']);
    expect(out.counts).toMatchObject({ missingTargets: 1, supplemented: 1 });
    expect(out.resourceFolders.map((f) => f.path).sort()).toEqual(['/a', '/b', '/q', '/q/c']);
  });

  it("a content change takes the file's new size and time; an event without a size keeps the size listed", () => {
    const LATER = '2026-01-02T00:00:00.000Z';
    const out = mergeDriveEvents(
      lists,
      [],
      [
        { type: 'FileContentUpdated', seq: 1, resource_id: 'r1', old_name: 'top.png', old_folder: '/a', new_size: 2048 },
        { type: 'FileContentUpdated', seq: 2, resource_id: 'r3' },
      ],
      { now: LATER },
    );
    const of = (id: string) => out.resources.find((r) => r.id === id)!;
    expect([of('r1'), of('r3')].map((r) => ({ size: r.size, updatedAt: r.updatedAt }))).toEqual([
      { size: 2048, updatedAt: LATER },
      { size: 1, updatedAt: LATER },
    ]);
  });

  it('in conditional mode, an event whose file changed meanwhile is a conflict and the list keeps its state', () => {
    const out = mergeDriveEvents(
      lists,
      [{ id: 'n9', name: 'x.png', size: 1, folder: '/', resShardNum: 1, seq: 1 }],
      [
        { type: 'FileRenamed', seq: 2, resource_id: 'r1', new_name: 'drive.png', old_name: 'before.png', old_folder: '/a' },
        { type: 'FileRenamed', seq: 3, resource_id: 'r2', new_name: 'kept.png', old_name: 'deep.png', old_folder: '/a/c' },
        { type: 'FolderDeleted', seq: 4, virtual_path: '/b' },
      ],
      { conditional: true, newFileIdsOnDisk: new Set(), now: NOW },
    );
    expect(out.counts.conflicts).toBe(3);
    expect(out.resources.map((r) => r.name)).toEqual(['top.png', 'kept.png', 'other.png', 'root.png']);
    expect(out.resourceFolders.map((f) => f.path)).toContain('/b');
  });
});

describe('the poll loop', () => {
  afterEach(() => S.setSessionClock(null));

  it('waits 2, 4, 8, 16, 32 and 60 seconds after failures, and 2 again after an ok cycle', async () => {
    const clock = manualClock();
    S.setSessionClock(clock);
    const outcomes: CycleOutcome[] = ['failed', 'failed', 'failed', 'failed', 'failed', 'failed', 'ok', 'neutral', 'ok'];
    const at: number[] = [];
    const loop = startPollLoop(async () => {
      at.push(clock.now());
      return outcomes.shift() ?? 'ok';
    });
    await clock.advance(2_000 + 4_000 + 8_000 + 16_000 + 32_000 + 60_000 + 60_000 + 2_000 + 2_000);
    loop.stop();
    const waits = at.map((t, i) => t - (i === 0 ? 1_000_000 : at[i - 1]!));
    expect(waits).toEqual([2_000, 4_000, 8_000, 16_000, 32_000, 60_000, 60_000, 2_000, 2_000]);
    expect([0, 1, 5, 6, 40].map(pollDelay)).toEqual([2_000, 4_000, 60_000, 60_000, 60_000]);
  });
});

describe('the viewer', () => {
  const enc = { name: 'f', encResourcePath: '/nb/shard_0001/n/._data/x.dat', encNotebookId: 'nb', directDecrypt: true };
  it.each([
    ['image/heic', DIRECT_PREVIEW_LIMIT, 'fileviewer.unsupported_format'],
    ['image/png', DIRECT_PREVIEW_LIMIT, null],
    ['image/png', DIRECT_PREVIEW_LIMIT + 1, 'fileviewer.too_large_to_preview'],
    ['image/png', undefined, 'fileviewer.too_large_to_preview'],
    ['video/x-matroska', 10, 'fileviewer.video_use_virtual_drive'],
    ['video/mp4', 10, null],
    ['application/zip', 10, 'fileviewer.unsupported_format'],
  ])('%s of %s bytes: %s', (mimeType, originalSize, key) => {
    expect(previewRefusal({ ...enc, mimeType, originalSize })).toBe(key);
  });
  it('kinds by MIME type', () => {
    expect(
      [
        'image/heif-sequence',
        'image/webp',
        'audio/ogg',
        'application/pdf',
        'application/json',
        'application/xml',
        'text/csv',
        'application/octet-stream',
      ].map(viewerKind),
    ).toEqual(['unsupported', 'image', 'audio', 'pdf', 'text', 'text', 'text', 'unsupported']);
    expect(previewRefusal({ name: 'f', mimeType: 'image/png', directDecrypt: true, originalSize: 1 })).toBe(
      'fileviewer.unsupported_format',
    );
  });
});
