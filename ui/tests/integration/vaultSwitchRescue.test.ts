// A vault switch while the open note cannot be saved: the body is rescued before the vault
// goes, the switch goes on, and the window says where the body went.
// (Its own file: the first store of a module registers the database key provider.)

import { mkdirSync, readFileSync, readdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { translate } from '../../i18n/translator';
import { QUILLMAR_BINARY, haveBinary } from '../serveHost';
import { skipWithout } from '../requirement';
import { serveVaultStores } from '../vaultStores';

describe.skipIf(skipWithout(haveBinary, `the program at ${QUILLMAR_BINARY}`))(
  'a vault switch with an unsaved note through quillmar --serve',
  () => {
    const served = serveVaultStores('quillmar-switchrescue-', { input: true });
    const { root, openStore } = served;

    it('rescues the open note that cannot be saved before the vault switches, and says so', async () => {
      const from = join(root, 'rescue-from');
      const to = join(root, 'rescue-to');
      mkdirSync(from);
      mkdirSync(to);
      const store = await openStore(from);
      const nb = (await store.getState().createNewNotebook('Away'))!;
      await store.getState().selectNotebook(nb.id);
      const note = (await store.getState().createNewNote(''))!;
      store.getState().updateNoteContent(note.id, nb.id, '<p>typed before the switch</p>', { fromEditor: true, userInput: true });
      // The notebook folder goes away under the window: neither the save nor history can keep the body.
      renameSync(join(from, nb.id), join(root, 'rescue-away'));
      const asked = served.host.nextOutput((l) => l.kind === 'open');
      const picking = store.getState().selectVault();
      served.host.send({ dialog: (await asked).dialog, answer: to });
      await picking;
      expect(store.getState().vaultPath).toBe(to);
      expect(store.getState().error).toBe(translate('en', 'save.rescued_outside_vault'));
      const rescue = join(served.host.dataDir, 'rescue');
      const kept = readdirSync(rescue, { recursive: true, withFileTypes: true })
        .filter((e) => e.isFile())
        .map((e) => readFileSync(join(e.parentPath, e.name), 'utf8'));
      expect(kept.some((text) => text.includes('typed before the switch'))).toBe(true);
    });
  },
);
