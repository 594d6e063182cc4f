// The records of a note's resources, as its list file and its database columns hold them.

export interface EncryptedResourceEntry {
  id: string;
  name: string;
  mimeType: string;
  size: number;
  /** Virtual folder path; absent for the root. */
  folder?: string;
  createdAt: string;
  updatedAt: string;
  resShardNum?: number;
  trashedFrom?: string;
  wasThumbnail?: boolean;
}

export interface EncryptedResourceFolderEntry {
  id: string;
  name: string;
  path: string;
  parent: string | null;
  /** "" when the folder has no disk folder. */
  diskName?: string;
}

/** The part of a note record the resource code reads. */
export interface ResourceNote {
  id: string;
  /** The note folder, absolute. */
  folderPath: string;
  title?: string;
  encryptedResources?: EncryptedResourceEntry[] | null;
  encryptedResourceFolders?: EncryptedResourceFolderEntry[] | null;
}
