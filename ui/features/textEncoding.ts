// The text of an imported file from its bytes: UTF-8 (with or without its mark), UTF-16 by
// its byte-order mark, else the encoding the person picked. Bytes that are no UTF-8 are never
// read as UTF-8 with replacement characters in them: without a pick the file is refused.

/** The encodings offered for a file that is not UTF-8 (labels of the Encoding Standard). */
export const OTHER_ENCODINGS = [
  'windows-1252',
  'iso-8859-2',
  'windows-1251',
  'koi8-r',
  'iso-8859-7',
  'windows-1254',
  'shift_jis',
  'euc-jp',
  'iso-2022-jp',
  'gb18030',
  'big5',
  'euc-kr',
] as const;

/** A file whose bytes are no UTF-8 and carry no byte-order mark. */
export class NotUtf8Error extends Error {
  constructor(readonly fileName: string) {
    super(`"${fileName}" is not UTF-8 text; choose the encoding it was written in`);
  }
}

/** The encoding a byte-order mark names, and the mark's length. */
function byteOrderMark(bytes: Uint8Array): { encoding: string; length: number } | null {
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return { encoding: 'utf-8', length: 3 };
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return { encoding: 'utf-16le', length: 2 };
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return { encoding: 'utf-16be', length: 2 };
  return null;
}

/**
 * The text of a file: by its byte-order mark, else as UTF-8 when it is valid UTF-8, else in
 * `fallback` (one of the offered encodings); without one, `NotUtf8Error`.
 */
export function decodeText(bytes: Uint8Array, fileName: string, fallback?: string): string {
  const mark = byteOrderMark(bytes);
  if (mark) return new TextDecoder(mark.encoding).decode(bytes.subarray(mark.length));
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    if (fallback === undefined) throw new NotUtf8Error(fileName);
    return new TextDecoder(fallback).decode(bytes);
  }
}
