// Vault load ports that answer as a window with no later features does: nothing to scan,
// purge, offer or repair, a vault switch let through, no drive. The folio lists and the
// lock slot are the real ones. Tests plug these and then replace the ports they look at.

import { plugVaultLoadPorts, type VaultLoadPorts } from '../vault/loadPorts';
import { subWindowVaultPorts } from '../vault/windowVaultPorts';

export const quietVaultLoadPorts = (): VaultLoadPorts => ({ ...subWindowVaultPorts('test'), preSwitch: async () => true });

export const plugQuietVaultLoadPorts = (): void => plugVaultLoadPorts(quietVaultLoadPorts());
