// The saved-search file of the layered image search against the real back end (`quillmar
// --serve`): plain and sealed files in temporary notebook folders, checked on disk.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setBridge } from '../../client/bridge';
import { call } from '../../client/invoke';
import { newLayer, type PrismelQuery, type PrismelResultItem } from '../../storage/prismelEngine';
import {
  PLAIN_RESULTS_FILE,
  SEALED_RESULTS_FILE,
  appendPrismelResult,
  deletePrismelResult,
  readPrismelResults,
} from '../../storage/prismelStorage';
import { QUILLMAR_BINARY, haveBinary, startServe, type ServeHandle } from '../serveHost';
import { skipWithout } from '../requirement';
import { scaled } from '../timeouts';

const ENC = 'NBPRISM1';
const query = (): PrismelQuery => ({
  id: 'q1',
  target: 'resources',
  layers: [newLayer()],
  pivotLayer: null,
  requireLeadLayer: null,
  finalLayerOnly: false,
  poseLayer: 3,
  createdAt: 't',
  updatedAt: 't',
});
const item = (name: string): PrismelResultItem => ({
  name,
  path: `/v/NB/n/${name}`,
  mimeType: 'image/png',
  size: '1 B',
  folderPath: '/v/NB/n',
  folderName: 'n',
  folderDepth: 3,
  layerIndex: 0,
  notebookId: 'NB',
  relPath: `NB/n/${name}`,
});
const copies = (dir: string, kind: string) => readdirSync(dir).filter((n) => n.startsWith(`${PLAIN_RESULTS_FILE}.${kind}-`));
const onDisk = (dir: string) =>
  JSON.parse(readFileSync(join(dir, PLAIN_RESULTS_FILE), 'utf8')) as {
    version: number;
    entries: { id: string; name: string; resultCount: number }[];
  };

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))('saved prismel searches through quillmar --serve', () => {
  let host: ServeHandle;
  let dir: string;
  let n = 0;
  const notebook = () => {
    const nb = join(dir, `nb${n++}`);
    mkdirSync(nb, { recursive: true });
    return nb;
  };

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quillmar-prismel-'));
    host = await startServe({ barePages: ['index.html'] });
    setBridge(await host.connect('/'));
    await call('grant_fs_scope', { path: dir });
    await call('create_and_register_notebook_key', { notebookId: ENC, password: 'pw' });
  }, scaled(60_000));
  afterAll(async () => {
    setBridge(null);
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  it('writes version 1, newest first, with every entry counted, and deletes by id', async () => {
    const nb = notebook();
    const first = await appendPrismelResult(nb, false, 'first', query(), [item('1.png'), item('2.png')], null);
    const second = await appendPrismelResult(nb, false, 'conditions', query(), [], null);
    expect(readFileSync(join(nb, PLAIN_RESULTS_FILE), 'utf8')).toContain('\n  "entries": [');
    expect(onDisk(nb)).toMatchObject({
      version: 1,
      entries: [
        { name: 'conditions', resultCount: 0 },
        { name: 'first', resultCount: 2 },
      ],
    });
    expect(first.entry.id).toMatch(/^[\w-]{8}$/);
    const read = await readPrismelResults(nb, false, null);
    expect(read.readError).toBeNull();
    expect(read.entries[1]!.results!.map((r) => r.relPath)).toEqual(['NB/n/1.png', 'NB/n/2.png']);
    expect(await deletePrismelResult(nb, false, second.entry.id, null)).toEqual({ recovered: false });
    expect(onDisk(nb).entries.map((e) => e.name)).toEqual(['first']);
    expect(readdirSync(nb).filter((f) => f.endsWith('.tmp'))).toEqual([]);
  });

  it('a 31st entry sets the file aside as an overflow copy and keeps the newest 20', async () => {
    const nb = notebook();
    const entries = Array.from({ length: 30 }, (_, i) => ({
      id: `old${String(i).padStart(5, '0')}`,
      name: `old ${i}`,
      query: query(),
      results: [],
      savedAt: 't',
      resultCount: 0,
    }));
    writeFileSync(join(nb, PLAIN_RESULTS_FILE), JSON.stringify({ version: 1, entries }));
    const { recovered } = await appendPrismelResult(nb, false, 'new', query(), [item('1.png')], null);
    expect(recovered).toBe(false);
    const kept = onDisk(nb).entries;
    expect(kept).toHaveLength(20);
    expect(kept.map((e) => e.name).slice(0, 3)).toEqual(['new', 'old 0', 'old 1']);
    const [copy] = copies(nb, 'overflow');
    expect(copy).toMatch(/\.overflow-\d{13}$/);
    expect(JSON.parse(readFileSync(join(nb, copy!), 'utf8')).entries).toHaveLength(30);
  });

  it('a file that does not parse is set aside as a corrupt copy, at most 3 kept, and the save goes on', async () => {
    const nb = notebook();
    for (let i = 0; i < 4; i++) {
      writeFileSync(join(nb, PLAIN_RESULTS_FILE), `{"version": 1, "entries": [${i}`);
      expect((await readPrismelResults(nb, false, null)).readError).toMatchObject({
        kind: 'parse',
        message: 'Failed to parse prismel results',
      });
      expect(await appendPrismelResult(nb, false, `try ${i}`, query(), [], null)).toMatchObject({ recovered: true });
    }
    expect(onDisk(nb).entries.map((e) => e.name)).toEqual(['try 3']);
    const kept = copies(nb, 'corrupt');
    expect(kept).toHaveLength(3);
    expect(kept.map((c) => readFileSync(join(nb, c), 'utf8')).sort()).toEqual([1, 2, 3].map((i) => `{"version": 1, "entries": [${i}`));
  });

  it('reading repairs what it can and drops what it cannot', async () => {
    const nb = notebook();
    const entries = [
      {
        id: 'keep0001',
        name: 'items',
        query: { layers: [{ type: 'folder', selected: [], selectAll: true, sort: 'asc' }] },
        items: [item('1.png')],
        savedAt: '2026-01-01T00:00:00.000Z',
      },
      { id: 'keep0002', name: 'count only', query: { layers: [] }, resultCount: 7, savedAt: 's' },
      { id: 'gone0001', query: { layers: [] } },
      { id: 'gone0002', name: 'no layers', query: {} },
      { name: 'no id', query: { layers: [] } },
    ];
    writeFileSync(join(nb, PLAIN_RESULTS_FILE), JSON.stringify({ version: 1, entries }));
    const { entries: read } = await readPrismelResults(nb, false, null);
    expect(read.map((e) => [e.id, e.resultCount])).toEqual([
      ['keep0001', 1],
      ['keep0002', 7],
    ]);
    expect(read[0]!.query).toMatchObject({
      target: 'resources',
      pivotLayer: null,
      requireLeadLayer: null,
      poseLayer: null,
      createdAt: '2026-01-01T00:00:00.000Z',
      updatedAt: '2026-01-01T00:00:00.000Z',
    });
    expect(read[0]!.query.layers[0]!.id).toMatch(/^[\w-]{21}$/);
    // A write keeps the count of an entry saved without its results.
    await appendPrismelResult(nb, false, 'more', query(), [], null);
    expect(onDisk(nb).entries.map((e) => e.resultCount)).toEqual([0, 1, 7]);
  });

  it('an encrypted notebook stores the sealed file; without its key nothing is read and writes are refused', async () => {
    const nb = notebook();
    await appendPrismelResult(nb, true, 'secret name', query(), [item('1.png')], ENC);
    const sealed = readFileSync(join(nb, SEALED_RESULTS_FILE), 'utf8');
    expect(Object.keys(JSON.parse(sealed)).sort()).toEqual(['ciphertext', 'nonce']);
    expect(sealed).not.toContain('secret');
    expect(existsSync(join(nb, PLAIN_RESULTS_FILE))).toBe(false);
    expect((await readPrismelResults(nb, true, ENC)).entries.map((e) => e.name)).toEqual(['secret name']);
    expect(await readPrismelResults(nb, true, null)).toEqual({ entries: [], readError: null });
    await expect(appendPrismelResult(nb, true, 'x', query(), [], null)).rejects.toThrow(
      'appendPrismelResult: encrypted notebook requires notebookId (locked?)',
    );
    await expect(deletePrismelResult(nb, true, 'x', null)).rejects.toThrow(
      'deletePrismelResult: encrypted notebook requires notebookId (locked?)',
    );
    // Under another key the file cannot be opened: reading says so, and saving stops instead of replacing it.
    await call('create_and_register_notebook_key', { notebookId: 'NBPRISM2', password: 'pw' });
    expect((await readPrismelResults(nb, true, 'NBPRISM2')).readError).toMatchObject({
      kind: 'decrypt',
      message: 'Failed to decrypt prismel results',
    });
    await expect(appendPrismelResult(nb, true, 'x', query(), [], 'NBPRISM2')).rejects.toThrow('Failed to decrypt prismel results');
    expect(readFileSync(join(nb, SEALED_RESULTS_FILE), 'utf8')).toBe(sealed);
    writeFileSync(join(nb, SEALED_RESULTS_FILE), 'not json');
    expect((await readPrismelResults(nb, true, ENC)).readError).toMatchObject({
      kind: 'parse',
      message: 'Failed to parse encrypted prismel results envelope',
    });
  });
});
