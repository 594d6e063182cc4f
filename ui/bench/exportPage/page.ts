// The notebook export and the bare converter in a page of their own, for the benchmark to
// drive in Chromium over the loopback host.

import { call } from '../../client/invoke';
import { fs } from '../../client/shell';
import { exportNotesTo, gfmConverter } from '../../features/exportNotebook';

Object.assign(window, { exportBench: { call, fs, exportNotesTo, gfmConverter } });
