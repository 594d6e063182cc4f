// Encrypted files made by the program's own fixture tool, and the unlock of their notebook.

import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { call } from '../client/invoke';
import * as S from '../client/sessions';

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
  const created = JSON.parse(execFileSync(FIXTURE_TOOL, [plain, encPath, 'image/png', 'pw'], { encoding: 'utf8' })) as Record<string, unknown>;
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
  writeFileSync(join(root, '.notebookinfo'), JSON.stringify({ id: notebookId, encryption: { recovery_wrapped_key: key.recovery_wrapped_key, file_extension: ext } }));
  S.installNotesDbSessions();
  S.registerNotesDbKeyProvider((path) => (path === root ? { kind: 'unlocked-notebook', notebookId } : { kind: 'plain' }));
  await S.notesDbOpenForNotebook(root, notebookId, undefined, { allowCreate: true });
}
