// Ports nothing wired: each fails at its first use, naming itself, instead of doing nothing.

import { afterEach, describe, expect, it } from 'vitest';
import { framePorts, plugFramePorts, resetFramePorts, unwiredFramePorts, type FramePorts } from '../../window/framePorts';
import { PortNotWired } from '../../window/unwired';
import { LIST_PORTS, listPorts, listPortsCheck, plugListPorts, resetListPorts, type ListPorts } from '../../organise/listPorts';
import { resetSidebarPorts, sidebarPorts } from '../../organise/sidebarPorts';
import { addPendingConflicts } from '../../storage/saveConflictCopies';
import { conflictRecord } from '../storeRecords';
import {
  DRIVE_NOT_MOUNTED,
  VAULT_LOAD_PORTS,
  plugDrivePorts,
  plugVaultLoadPorts,
  resetVaultLoadPorts,
  vaultLoadPorts,
  vaultLoadPortsCheck,
} from '../../vault/loadPorts';
import { subWindowVaultPorts } from '../../vault/windowVaultPorts';
import { PortNotInWindow } from '../../window/framePorts';
import { missingEditorPorts, noteDrawnEditorPorts, type NoteEditorViewPorts } from '../../editor/editorViewPorts';
import { quietEditorPorts } from '../editorPortsStub';

const failure = async (run: () => unknown): Promise<unknown> => {
  try {
    await run();
  } catch (err) {
    return err;
  }
  return null;
};

describe('unwired interface ports', () => {
  afterEach(() => {
    resetFramePorts();
    resetListPorts();
    resetVaultLoadPorts();
  });

  it.each<[string, () => unknown]>([
    ['navigateBack', () => framePorts.navigateBack()],
    ['navigateForward', () => framePorts.navigateForward()],
    ['refreshNotes', () => framePorts.refreshNotes()],
    ['openNoteSearch', () => framePorts.openNoteSearch()],
    ['newNote', () => framePorts.newNote()],
    ['gateLock', () => framePorts.gateLock()],
    ['reconcileOrderForNotebook', () => (resetListPorts(), listPorts().reconcileOrderForNotebook('nb', { reason: 'test', force: true }))],
    ['syncFolioMirror', () => (resetListPorts(), listPorts().syncFolioMirror('/nb', 'nb'))],
    ['localStorage', () => (resetListPorts(), listPorts().localStorage?.getItem('k'))],
    ['localStorage', () => (resetListPorts(), listPorts().localStorage?.setItem('k', 'v'))],
    ['lockNotebook', () => (resetSidebarPorts(), sidebarPorts().lockNotebook('nb'))],
  ])('%s throws until it is wired', async (port, run) => {
    const err = await failure(run);
    expect(err).toBeInstanceOf(PortNotWired);
    expect((err as PortNotWired).port).toBe(port);
    expect((err as Error).message).toBe(`interface port "${port}" is not wired`);
  });

  it('a wired port runs, and a reset makes it unwired again', async () => {
    const seen: string[] = [];
    const every = Object.fromEntries(unwiredFramePorts().map((name) => [name, () => void seen.push(name)])) as unknown as FramePorts;
    plugFramePorts(every);
    expect(unwiredFramePorts()).toEqual([]);
    framePorts.refreshNotes();
    expect(seen).toEqual(['refreshNotes']);
    resetFramePorts();
    expect(await failure(() => framePorts.refreshNotes())).toBeInstanceOf(PortNotWired);
  });

  it('the list ports count as plugged only once a window plugs them, all in one call', async () => {
    resetListPorts();
    expect(listPortsCheck()).toEqual(LIST_PORTS);
    const seen: string[] = [];
    const all: ListPorts = {
      syncFolioMirror: async (path) => void seen.push(`mirror ${path}`),
      reconcileOrderForNotebook: async (id) => void seen.push(`order ${id}`),
      localStorage: null,
    };
    plugListPorts(all);
    expect(listPortsCheck()).toEqual([]);
    await listPorts().syncFolioMirror('/nb', 'nb');
    await listPorts().reconcileOrderForNotebook('nb', { reason: 'test', force: true });
    expect(seen).toEqual(['mirror /nb', 'order nb']);
    resetListPorts();
    expect(await failure(() => listPorts().syncFolioMirror('/nb', 'nb'))).toBeInstanceOf(PortNotWired);
  });

  it('no port answers as if all were well before it is plugged: each throws or rejects, naming itself', async () => {
    const names = unwiredFramePorts();
    expect(names.length).toBe(Object.keys(framePorts).length);
    for (const name of names) {
      const port = framePorts[name] as (...args: unknown[]) => unknown;
      const err = await failure(() => port('x', 1));
      expect(err, name).toBeInstanceOf(PortNotWired);
      expect((err as PortNotWired).port).toBe(name);
    }
  });

  it('every vault load port throws or rejects, naming itself, until a window plugs them all', async () => {
    expect(vaultLoadPortsCheck()).toEqual(VAULT_LOAD_PORTS);
    const ports = vaultLoadPorts();
    for (const name of VAULT_LOAD_PORTS) {
      const err = await failure(() => (ports[name] as (...args: unknown[]) => unknown)('x', [], null));
      expect(err, name).toBeInstanceOf(PortNotWired);
      expect((err as PortNotWired).port).toBe(name);
    }
  });

  it('a sub-window plugs every vault load port; a vault switch is no part of it, and no drive holds a notebook there', async () => {
    plugVaultLoadPorts(subWindowVaultPorts('compact'));
    expect(vaultLoadPortsCheck()).toEqual([]);
    const err = await failure(() => vaultLoadPorts().preSwitch());
    expect(err).toBeInstanceOf(PortNotInWindow);
    expect((err as PortNotInWindow).message).toBe('interface port "preSwitch" has no use in the compact window');
    expect(vaultLoadPorts().driveHoldError('nb')).toBeNull();
    expect(vaultLoadPorts().driveMountStarting()).toBe(false);
  });

  it("the drive's answers come with its start and go with its end, unless a later start plugged its own", () => {
    plugVaultLoadPorts(subWindowVaultPorts('note'));
    const held = (id: string) => new Error(`held ${id}`);
    const first = plugDrivePorts({ ...DRIVE_NOT_MOUNTED, driveHoldError: held });
    expect(vaultLoadPorts().driveHoldError('nb')?.message).toBe('held nb');
    const later = (id: string) => new Error(`later ${id}`);
    const second = plugDrivePorts({ ...DRIVE_NOT_MOUNTED, driveHoldError: later });
    first();
    expect(vaultLoadPorts().driveHoldError('nb')?.message).toBe('later nb');
    second();
    expect(vaultLoadPorts().driveHoldError).toBe(DRIVE_NOT_MOUNTED.driveHoldError);
    expect(vaultLoadPortsCheck()).toEqual([]);
  });

  it('the selection port of the rollback check adds the notes it could not revive, once each', () => {
    // It was wired to a no-op in the store's notebook selection: the notes were dropped.
    let state = { conflictPending: [conflictRecord({ noteId: 'a' })] };
    const store = { get: () => state, set: (patch: typeof state) => void (state = patch) };
    addPendingConflicts(store, [conflictRecord({ noteId: 'a' }), conflictRecord({ noteId: 'b' })]);
    expect(state.conflictPending.map((c) => c.noteId)).toEqual(['a', 'b']);
    const before = state;
    addPendingConflicts(store, [conflictRecord({ noteId: 'b' })]);
    expect(state).toBe(before);
  });
  it('the editor check names what the set a pane last handed its view lacks, and waits for a drawn editor', () => {
    expect(missingEditorPorts()).toEqual(['drawn']);
    const whole: NoteEditorViewPorts = { ...quietEditorPorts(), addImageResource: async () => undefined, insertFromResources: null };
    noteDrawnEditorPorts(whole);
    expect(missingEditorPorts()).toEqual([]);
    // A set put together past the compiler (a cast, a spread of a partial one) is caught here.
    noteDrawnEditorPorts({ ...whole, onTagConfirm: undefined, onNoteLinkClick: null } as unknown as NoteEditorViewPorts);
    expect(missingEditorPorts()).toEqual(['onNoteLinkClick', 'onTagConfirm']);
  });
});
