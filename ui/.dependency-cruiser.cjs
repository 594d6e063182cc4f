// The interface's layer order, checked by `npm test` (`npm run layers`). Layers, lowest
// first, each one or more folders; a file may import its own layer and the layers below it,
// never one above, and no import may lead back to the file that made it (type-only imports
// count too). docs/architecture.md says what each folder holds.
/** @type {string[][]} */
const RANKS = [
  ['client'],
  ['i18n'],
  ['state'],
  ['controls'],
  ['window'],
  ['storage', 'vault'],
  ['editor'],
  ['organise', 'features'],
  ['frame'],
];
const LAYERS = RANKS.flat();

const above = (i) => RANKS.slice(i + 1).flat();

/** @type {import('dependency-cruiser').IConfiguration} */
module.exports = {
  forbidden: [
    ...RANKS.slice(0, -1).map((rank, i) => ({
      name: `layer-${rank.join('-')}`,
      comment: `${rank.join(' and ')} sit below ${above(i).join(', ')}: they may not import them`,
      severity: 'error',
      from: { path: `^(${rank.join('|')})/` },
      to: { path: `^(${above(i).join('|')})/` },
    })),
    {
      name: 'no-cycle',
      comment: 'an import that leads back to the importing file',
      severity: 'error',
      from: {},
      to: { circular: true },
    },
  ],
  options: {
    includeOnly: `^(${LAYERS.join('|')})/`,
    tsPreCompilationDeps: true,
    tsConfig: { fileName: 'tsconfig.json' },
    enhancedResolveOptions: { extensions: ['.ts', '.tsx', '.js', '.json'] },
    // No cache: its content strategy missed files added by a merge and passed a stale result.
  },
};
