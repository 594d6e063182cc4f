// Checked by the typecheck of the test command (never run): the command table and the
// type table agree, and wrong arguments or misread results do not compile. Each
// `@ts-expect-error` fails the typecheck when its line becomes acceptable.

import { COMMANDS } from '../../client/commandTable';
import type { CommandArgs, CommandName } from '../../client/commandTypes';
import * as commands from '../../client/commands';
import * as wrappers from '../../client/commandWrappers';
import { call } from '../../client/invoke';
import type { EncryptedBlob } from '../../client/records';

type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type DeclaredKeys<C extends CommandName> = string extends keyof CommandArgs[C] ? never : keyof CommandArgs[C] & string;
type ListedKeys<C extends CommandName> = (typeof COMMANDS)[C]['args'][number];

/** Every command's argument type has exactly the keys its table entry lists. */
export const keysAgree: { [C in CommandName]: Same<DeclaredKeys<C>, ListedKeys<C>> } = null as unknown as { [C in CommandName]: true };

const blob: EncryptedBlob = { nonce: '00', ciphertext: '00' };
const params = { m_cost: 65536, t_cost: 3, p_cost: 4 };

export async function wrongCallsDoNotCompile(): Promise<void> {
  await call('unlock_with_password_and_register', {
    notebookId: 'n',
    password: 'p',
    saltHex: 's',
    argon2Params: params,
    passwordWrappedKey: blob,
    verifyBlob: blob,
  });
  // prettier-ignore
  // @ts-expect-error a sealed blob is an object, not its text
  await call('change_notebook_password', { oldPassword: 'a', newPassword: 'b', saltHex: 's', argon2Params: params, passwordWrappedKey: blob, verifyBlob: 'x' });
  // prettier-ignore
  // @ts-expect-error a required key is missing
  await call('notes_db_get_backlinks', { notebookPath: '/nb' });
  // prettier-ignore
  // @ts-expect-error a key the command does not read
  await call('notes_db_load_folios', { notebookPath: '/nb', notebookId: 'n' });
  // prettier-ignore
  // @ts-expect-error times are milliseconds, not texts
  await commands.notesDbLoadDiaryCalendarMetaSince('/nb', { sinceTs: '2026-01-01' });
  // prettier-ignore
  // @ts-expect-error no such command
  await call('notes_db_load_everything', {});
  // prettier-ignore
  // @ts-expect-error the path goes first, not into the arguments
  await commands.notesDbGetBacklinks({ notebookPath: '/nb', targetId: 't' });
  // prettier-ignore
  // @ts-expect-error folio column updates are the interface's camelCase form
  await wrappers.notesDbUpdateFolioValueColumns('/nb', 'f', [{ column: 'color', value_text: 'red' }]);
}

export async function resultsAreTyped(): Promise<void> {
  const meta = await commands.notesDbLoadNoteMeta('/nb', { noteId: 'n' });
  // prettier-ignore
  // @ts-expect-error the meta may be null
  void meta.id;
  // prettier-ignore
  // @ts-expect-error `trashed_at` is milliseconds or null
  const trashed: string = meta!.trashed_at;
  void trashed;
  const saved = await wrappers.notesDbSaveNoteIfBase(
    '/nb',
    {
      id: 'n',
      title: '',
      content: '',
      tags: '[]',
      theme: '',
      is_pinned: false,
      folio_id: null,
      sort_order: null,
      thumbnail_src: null,
      created_at: 0,
      updated_at: 0,
    },
    {},
  );
  // prettier-ignore
  // @ts-expect-error status is one of three texts
  if (saved.status === 'stored') return;
  const key = await call('create_and_register_notebook_key', { notebookId: 'n', password: 'p' });
  const wrap: EncryptedBlob = key.password_wrapped_key;
  void wrap;
}
