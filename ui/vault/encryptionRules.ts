// The rules behind the encryption forms: how long a password must be, the set-up form's checks
// in the order the user meets them, the emoji a locked notebook may show, the disguise
// extension of the encrypted files, the key fields of a new key's record, the space a
// conversion needs, and how a failed password change reads. Pure functions, apart from the
// space check's two file-system questions.

import { isKdfParamsOutOfRangeError, messageOf } from '../client/errors';
import { getFolderSize, getFreeDiskSpace } from '../client/commands';
import type { CreatedNotebookKey } from '../client/records';
import type { Translate } from '../i18n/translator';
import { KeyWrapCandidateRejectedError } from './keyWrap';
import { NotebookInfoChangedError } from './notebookInfo';

export const PASSWORD_MIN_LENGTH = 8;

/** What a locked notebook may show instead of its own emoji. */
export const MASK_EMOJI = ['📓', '📝', '📋', '📖', '📚', '🗒️', '📄', '💼', '🎓', '🍳', '📅', '💡'] as const;
export const DEFAULT_MASK_EMOJI = MASK_EMOJI[0];

/** Extensions that make encrypted files look like ordinary ones. */
export const DISGUISE_EXTENSIONS = ['.dat', '.db', '.log'] as const;

const randomBelow = (n: number) => globalThis.crypto.getRandomValues(new Uint32Array(1))[0]! % n;

/** One of the disguise extensions, drawn once per dialog. */
export const drawDisguiseExtension = (): string => DISGUISE_EXTENSIONS[randomBelow(DISGUISE_EXTENSIONS.length)]!;

/** An eight-hex-digit stored file name followed by `ext`, as the form shows the stored format. */
export function exampleStoredName(ext: string): string {
  const digits = Array.from(globalThis.crypto.getRandomValues(new Uint8Array(4)), (b) => b.toString(16).padStart(2, '0')).join('');
  return `${digits}${ext}`;
}

export interface SetupForm {
  password: string;
  confirmation: string;
  maskName: string;
}

export type SetupFormError = 'enc.err_pw_short' | 'enc.err_pw_mismatch' | 'enc.err_mask_required';

/** The first thing wrong with the form: a short password before a differing confirmation, then a blank mask name. */
export function setupFormError(form: SetupForm): SetupFormError | null {
  if (form.password.length < PASSWORD_MIN_LENGTH) return 'enc.err_pw_short';
  if (form.confirmation !== form.password) return 'enc.err_pw_mismatch';
  if (form.maskName.trim() === '') return 'enc.err_mask_required';
  return null;
}

export type MissingSetupField = 'enc.missing_password' | 'enc.missing_pw_confirm' | 'enc.missing_mask_name';

/** The first empty field of the set-up form, which keeps its button disabled; null when all are filled. */
export function missingSetupField(form: SetupForm): MissingSetupField | null {
  if (form.password === '') return 'enc.missing_password';
  if (form.confirmation === '') return 'enc.missing_pw_confirm';
  if (form.maskName === '') return 'enc.missing_mask_name';
  return null;
}

/** The hints under the password-change fields while they are typed. */
export function passwordChangeHints(
  newPassword: string,
  confirmation: string,
): ('password_change.too_short' | 'password_change.mismatch')[] {
  const out: ('password_change.too_short' | 'password_change.mismatch')[] = [];
  if (newPassword.length > 0 && newPassword.length < PASSWORD_MIN_LENGTH) out.push('password_change.too_short');
  if (confirmation !== '' && confirmation !== newPassword) out.push('password_change.mismatch');
  return out;
}

export const canSubmitPasswordChange = (current: string, newPassword: string, confirmation: string) =>
  current !== '' && newPassword.length >= PASSWORD_MIN_LENGTH && confirmation === newPassword;

/** The key fields of `encryption` for a key the back end created. */
export function keyEncryptionFields(key: CreatedNotebookKey, extension: string) {
  return {
    kdf: 'argon2id',
    kdf_version: 1,
    salt: key.salt,
    argon2_params: key.argon2_params,
    password_wrapped_key: key.password_wrapped_key,
    recovery_wrapped_key: key.recovery_wrapped_key,
    verify_blob: key.verify_blob,
    file_extension: extension,
  };
}

// ---- Space for a conversion ----

export const CONVERSION_SPACE_FACTOR = 1.5;
const MB = 1024 * 1024;

export class ConversionSpaceError extends Error {
  constructor(
    readonly neededMb: number,
    readonly freeMb: number,
  ) {
    super(`空き容量が不足しています。必要: 約${neededMb}MB / 空き: ${freeMb}MB`);
    this.name = 'ConversionSpaceError';
  }
}

/** The refusal when the copy of a notebook of `size` bytes (times 1.5, rounded down) does not fit in `free` bytes. */
export function conversionSpaceShortfall(size: number, free: number): ConversionSpaceError | null {
  const needed = Math.floor(size * CONVERSION_SPACE_FACTOR);
  return needed > free ? new ConversionSpaceError(Math.round(needed / MB), Math.round(free / MB)) : null;
}

/**
 * Refuses when the volume cannot take a converted copy of the notebook. Both questions name
 * the notebook's own folder: the back end answers the free space only inside a registered
 * notebook folder, so the folder must be registered first.
 */
export async function checkConversionSpace(notebookFolder: string): Promise<void> {
  const size = await getFolderSize({ path: notebookFolder });
  const free = await getFreeDiskSpace({ path: notebookFolder });
  const short = conversionSpaceShortfall(size, free);
  if (short) throw short;
}

// ---- Password change ----

/** The back end's own answer to a wrong current password. */
export const WRONG_CURRENT_PASSWORD = '現在のパスワードが正しくありません';

/**
 * The message of a failed password change. Only the back end's wrong-password answer reads
 * as a wrong password; any other failure (an argument error naming `newPassword`, say) is
 * shown for what it is.
 */
export function passwordChangeFailureText(err: unknown, t: Translate, name: string): string {
  if (isKdfParamsOutOfRangeError(err)) return t('password_change.err_kdf_params_out_of_range', { name });
  if (err instanceof KeyWrapCandidateRejectedError) return t(`password_change.err_${err.kind}`);
  if (err instanceof NotebookInfoChangedError) return t('password_change.retry_changed');
  const text = messageOf(err);
  if (text.includes(WRONG_CURRENT_PASSWORD)) return t('password_change.wrong_password');
  return text === '' ? t('password_change.unknown_error') : `${t('password_change.unknown_error')}: ${text}`;
}

// ---- Recovery keys ----

/** What a concealed display shows in place of the key. */
export const CONCEALED_RECOVERY_KEY = Array.from({ length: 8 }, () => '••••••••').join('-');

/** The local date as year-month-day, for the label of an original moved to the trash. */
export function localDateText(d: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}
