// Encrypted files made by the program's own fixture tool, and the unlock of their notebook.

import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { notesDbBulkInsert, notesDbUpsertFolio } from '../client/commands';
import { call } from '../client/invoke';
import type { CreatedNotebookKey, NoteRow } from '../client/records';
import * as S from '../client/sessions';
import { folioToRow } from '../storage/folioRows';
import { keyEncryptionFields } from '../vault/encryptionRules';

export const FIXTURE_TOOL = process.env.QUILLMAR_VAULT_FIXTURE ?? resolve(import.meta.dirname, '../../build/quillmar_vault_fixture');
// A 4 x 3 picture, every pixel pure red.
export const RED_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==';

/**
 * Encrypts the red picture into `encPath` under a fresh key with the password "pw", and
 * returns the arguments that unlock notebook `notebookId` with that key.
 */
export function encryptRedPicture(workDir: string, encPath: string, notebookId: string): Record<string, unknown> {
  const plain = join(workDir, 'red.png');
  writeFileSync(plain, Buffer.from(RED_PNG, 'base64'));
  const created = JSON.parse(execFileSync(FIXTURE_TOOL, [plain, encPath, 'image/png', 'pw'], { encoding: 'utf8' })) as Record<
    string,
    unknown
  >;
  return {
    notebookId,
    password: 'pw',
    saltHex: created.salt,
    argon2Params: created.argon2_params,
    passwordWrappedKey: created.password_wrapped_key,
    verifyBlob: created.verify_blob,
  };
}

/**
 * A fresh key for `notebookId` registered in the connected back end, the notebook's info
 * naming it and `ext`, and its database opened with it through the sessions.
 */
export async function openKeyedNotebook(root: string, notebookId: string, ext: string): Promise<void> {
  const key = await call('create_and_register_notebook_key', { notebookId, password: 'pw' });
  writeFileSync(
    join(root, '.notebookinfo'),
    JSON.stringify({ id: notebookId, encryption: { recovery_wrapped_key: key.recovery_wrapped_key, file_extension: ext } }),
  );
  S.installNotesDbSessions();
  S.registerNotesDbKeyProvider((path) => (path === root ? { kind: 'unlocked-notebook', notebookId } : { kind: 'plain' }));
  await S.notesDbOpenForNotebook(root, notebookId, undefined, { allowCreate: true });
}

/** The `encryption` key fields of a key the back end created, with the ".dat" disguise. */
export function keyEncryption(key: CreatedNotebookKey) {
  return keyEncryptionFields(key, '.dat');
}

/**
 * An encrypted notebook made through the back end in `vault/<id>`: its key (password
 * "right-pw"), a settings file sealing its name, keyed notes `<id, title>` with the body
 * "<p>title body</p>" (in folio `folioId`), and folios whose names are sealed. The key is let go afterwards, so the notebook starts locked everywhere.
 */
export async function seedEncryptedNotebook(
  vault: string,
  id: string,
  names: { maskName: string; name: string },
  notes: readonly { id: string; title: string; folioId?: string }[],
  folios: readonly { id: string; name: string; emoji: string }[] = [],
) {
  const folder = join(vault, id);
  mkdirSync(folder, { recursive: true });
  const key = await call('create_and_register_notebook_key', { notebookId: id, password: 'right-pw' });
  const recoveryKey = await call('take_pending_recovery_key', { token: key.recovery_display_token, notebookId: id });
  const seal = (plaintext: string) => call('encrypt_note_data', { plaintext, notebookId: id });
  const enc = {
    ...keyEncryption(key),
    encrypted_name: await seal(names.name),
    encrypted_emoji: await seal('🔐'),
  };
  const info = { id, mask_name: names.maskName, mask_emoji: '🔒', coverColor: '#4a9eff', encryption: enc };
  writeFileSync(join(folder, '.notebookinfo'), JSON.stringify(info, null, 2));
  S.installNotesDbSessions();
  S.registerNotesDbKeyProvider((path) => (path === folder ? { kind: 'unlocked-notebook', notebookId: id } : { kind: 'plain' }));
  await S.notesDbOpenForNotebook(folder, id, undefined, { allowCreate: true });
  const rows: NoteRow[] = notes.map((n, i) => ({
    id: n.id,
    title: n.title,
    content: `<p>${n.title} body</p>`,
    preview: `${n.title} body`,
    tags: '[]',
    theme: '',
    is_pinned: false,
    folio_id: n.folioId ?? null,
    member_folio_ids: n.folioId ? JSON.stringify([n.folioId]) : null,
    sort_order: null,
    thumbnail_src: null,
    created_at: 1_000_000 + i,
    updated_at: 2_000_000 + i,
  }));
  await notesDbBulkInsert(folder, { rows });
  for (const [i, f] of folios.entries()) {
    const at = new Date(1_000_000 + i).toISOString();
    await notesDbUpsertFolio(folder, {
      row: await folioToRow({ id: f.id, notebookId: id, name: f.name, emoji: f.emoji, parentId: null, createdAt: at, updatedAt: at }, true),
    });
  }
  await S.notesDbClose(folder);
  await call('clear_master_key', { notebookId: id });
  await call('unregister_notebook_key', { notebookId: id });
  return { recoveryKey, enc, info };
}
