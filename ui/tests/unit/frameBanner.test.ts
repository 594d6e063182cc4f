import { beforeAll, describe, expect, it } from 'vitest';
import { bannerActions, bannerView, restoreConfirmText } from '../../window/errorBanner';
import { framePorts, resetFramePorts } from '../../window/framePorts';
import { getTranslator, loadLanguage } from '../../i18n/translator';
import { createAppStore } from '../../frame/store';
import { type ErrorAction } from '../../state/store';
import { quietStorePorts } from './recordingBridge';

const noPorts = quietStorePorts;
const en = getTranslator('en');

describe('error banner', () => {
  beforeAll(() => loadLanguage('en'));

  it('shows the error, strips the quarantine word, and offers actions only in main for their own error', () => {
    const repair: ErrorAction = { kind: 'recoverDespiteKeyCheck', forError: 'Key check could not be completed', notebookId: 'nb' };
    const retry: ErrorAction = { kind: 'retryNotebookReload', forError: 'Folder incomplete', notebookId: 'nb' };
    const cases: [string | null, ErrorAction | null, boolean, string | null, ErrorAction | null][] = [
      [null, null, true, null, null],
      ['', retry, true, null, null],
      ['Disk full', null, true, 'Disk full', null],
      ['Error: notes_db_quarantine_pending: notes.db was set aside', null, true, 'notes.db was set aside', null],
      ['open failed notes_db_quarantine_pending  then notes_db_quarantine_pending:x', null, false, 'open failed then x', null],
      ['notes_db_quarantine_pending', null, true, null, null],
      // With the repair action, main shows the action's own text and its buttons.
      ['notes_db_quarantine_pending: nb', repair, true, 'Key check could not be completed', repair],
      ['notes_db_quarantine_pending: nb', repair, false, 'nb', null],
      ['Folder incomplete', retry, true, 'Folder incomplete', retry],
      ['Folder incomplete', retry, false, 'Folder incomplete', null],
      ['Another error', retry, true, 'Another error', null],
    ];
    for (const [error, action, isMain, text, shown] of cases) {
      const view = bannerView(error, action, isMain);
      expect(view === null ? null : view.text, `${error}`).toBe(text);
      if (view) expect(view.action, `${error}`).toBe(shown);
    }
  });

  it('asks with the backup time written as every date of the windows is, or without one', () => {
    const at = new Date(2024, 2, 5, 14, 30).getTime();
    expect(restoreConfirmText(en, at)).toBe(en('notebookInfoCorrupt.confirm', { date: '2024/03/05 14:30' }));
    expect(restoreConfirmText(en, undefined)).toBe(en('notebookInfoCorrupt.confirm_nodate'));
  });

  it('restores once at a time, shows each result, and refreshes the notebooks where the file changed', async () => {
    const action: ErrorAction = { kind: 'restoreCorruptNotebookInfo', forError: 'x', notebookId: 'nb', offer: {} };
    const table: [string | Error, string, boolean][] = [
      ['restored', 'notebookInfoCorrupt.result_restored', true],
      ['restored-unconfirmed', 'notebookInfoCorrupt.result_unconfirmed', true],
      ['changed', 'notebookInfoCorrupt.result_changed', true],
      ['invalid', 'notebookInfoCorrupt.result_changed', false],
      ['backup-failed', 'notebookInfoCorrupt.result_backup_failed', false],
      ['held', 'notebookInfoCorrupt.result_held', false],
      ['unverified', 'restorableNotebooks.result_unverified', false],
      ['not-main', 'restorableNotebooks.result_not_main', false],
      ['odd', 'restorableNotebooks.result_failed', false],
      [new Error('boom'), 'restorableNotebooks.result_failed', false],
    ];
    for (const [result, key, refreshed] of table) {
      const store = createAppStore(noPorts, null);
      store.setState({ error: 'x', errorAction: action });
      let refreshes = 0;
      let applies = 0;
      let finish!: () => void;
      const gate = new Promise<void>((r) => (finish = r));
      resetFramePorts();
      framePorts.applyNotebookInfoRestore = async () => {
        applies++;
        await gate;
        if (result instanceof Error) throw result;
        return result;
      };
      framePorts.refreshNotebooks = async () => void refreshes++;
      const actions = bannerActions(store, framePorts, () => en);
      const first = actions.restore(action);
      await actions.restore(action); // refused while the first runs
      finish();
      await first;
      expect([store.getState().error, store.getState().errorAction, refreshes, applies], String(result)).toEqual([
        en(key),
        null,
        refreshed ? 1 : 0,
        1,
      ]);
    }
    resetFramePorts();
  });

  it('repairs with a ten-minute override, reloading at once only for an undetermined cause; retry and the recovery list', () => {
    const store = createAppStore(noPorts, null);
    const log: string[] = [];
    framePorts.grantRepairOverride = (id, ms) => void log.push(`grant ${id} ${ms}`);
    framePorts.reloadNotebook = async (id) => void log.push(`reload ${id}`);
    const actions = bannerActions(store, framePorts, () => en);
    for (const reason of ['key-mismatch', 'undetermined']) {
      const a: ErrorAction = { kind: 'recoverDespiteKeyCheck', forError: 'e', notebookId: 'nb', reason };
      store.setState({ error: 'e', errorAction: a });
      actions.repair(a);
      expect(store.getState().error).toBeNull();
    }
    const r: ErrorAction = { kind: 'retryNotebookReload', forError: 'e', notebookId: 'nb2' };
    store.setState({ error: 'e', errorAction: r });
    actions.retry(r);
    expect([store.getState().error, store.getState().errorAction]).toEqual([null, null]);
    expect(log).toEqual(['grant nb 600000', 'grant nb 600000', 'reload nb', 'reload nb2']);
    actions.openRecoveryList();
    expect(store.getState().pendingRecoveryListOpen).toBe(true);
    resetFramePorts();
  });
});
