// The storage tools of one notebook, chosen from the vault's notebooks.

export function StorageTools() {
  return <div className="qm-settings-storage" data-testid="settings-storage-tools" />;
}
