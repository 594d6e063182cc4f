// Texts that travel as values in Japanese (errors kept in the store, thrown messages) are put
// into the window's language where they are shown. Each such text is a catalogue entry of
// the `message` namespace whose Japanese text is exactly what the code produces; a "{name}"
// in it stands for a part that varies. A text made of parts joined by ": " is put into the
// language part by part, so that a prefix and the reason after it both read in the language.

import { loadedDictionary, translate, type Dictionary } from './translator';

const NAMESPACE = 'message.';
const JAPANESE = /[\u3040-\u30ff\u3400-\u9fff\uff00-\uffef]/;
const SEPARATOR = ': ';
const MAX_PARTS = 8;

interface Pattern {
  key: string;
  exact: string | null;
  re: RegExp | null;
  names: string[];
}

let compiled: { from: Dictionary; patterns: Pattern[] } | null = null;

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function compile(ja: Dictionary): Pattern[] {
  const patterns: Pattern[] = [];
  for (const [key, text] of Object.entries(ja)) {
    if (!key.startsWith(NAMESPACE)) continue;
    const names: string[] = [];
    const source = text.split(/(\{[A-Za-z0-9_]+\})/).map((part) => {
      const m = /^\{([A-Za-z0-9_]+)\}$/.exec(part);
      if (!m) return escape(part);
      names.push(m[1]!);
      return '([\\s\\S]+?)';
    });
    patterns.push(
      names.length === 0 ? { key, exact: text, re: null, names } : { key, exact: null, re: new RegExp(`^${source.join('')}$`), names },
    );
  }
  // The most literal text first, so that a fixed sentence wins over a pattern that could hold it.
  const literal = (p: Pattern) => (p.exact ?? ja[p.key]!.replace(/\{[A-Za-z0-9_]+\}/g, '')).length;
  return patterns.sort((a, b) => Number(a.exact === null) - Number(b.exact === null) || literal(b) - literal(a));
}

function patterns(): Pattern[] {
  const ja = loadedDictionary('ja');
  if (!ja) return [];
  if (compiled?.from !== ja) compiled = { from: ja, patterns: compile(ja) };
  return compiled.patterns;
}

function shown(language: string, text: string, depth: number): string {
  if (depth > MAX_PARTS || !JAPANESE.test(text)) return text;
  for (const p of patterns()) {
    if (p.exact !== null) {
      if (p.exact === text) return translate(language, p.key);
      continue;
    }
    const m = p.re!.exec(text);
    // A part that holds ": " is a joined text of its own: it is split below instead.
    if (!m || m.slice(1).some((part) => part.includes(SEPARATOR))) continue;
    const params = Object.fromEntries(p.names.map((name, i) => [name, shown(language, m[i + 1]!, depth + 1)]));
    return translate(language, p.key, params);
  }
  const at = text.indexOf(SEPARATOR);
  if (at > 0)
    return `${shown(language, text.slice(0, at), depth + 1)}${SEPARATOR}${shown(language, text.slice(at + SEPARATOR.length), depth + 1)}`;
  return text;
}

/** A text the code made in Japanese, as the window shows it in `language`; unknown texts stay. */
export function shownText(language: string, text: string): string {
  return language === 'ja' ? text : shown(language, text, 0);
}
