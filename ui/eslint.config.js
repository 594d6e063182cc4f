// Lint rules for the interface: ESLint's and typescript-eslint's recommended sets and the
// React hooks rules. `npm run lint` runs it with a cache, so an unchanged file is not read again.
import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';
import { defineConfig } from 'eslint/config';

// The hooks plugin's recommended set beyond its two classic rules checks code for the React
// Compiler, which this interface does not use.
const compilerRules = Object.keys(reactHooks.configs.flat.recommended.rules).filter(
  (r) => r !== 'react-hooks/rules-of-hooks' && r !== 'react-hooks/exhaustive-deps',
);

export default defineConfig(
  { ignores: ['dist/**', 'node_modules/**', 'public/**', '**/*.d.ts', '.dependency-cruiser.cjs'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    rules: {
      // A leading underscore marks a value left unused on purpose (a key dropped from a rest copy, a required parameter).
      '@typescript-eslint/no-unused-vars': [
        'error',
        {
          argsIgnorePattern: '^_',
          varsIgnorePattern: '^_',
          caughtErrorsIgnorePattern: '^_',
          destructuredArrayIgnorePattern: '^_',
          ignoreRestSiblings: true,
        },
      ],
      // `ok && run()` and `a ? b() : c()` as statements are the house style for short branches.
      '@typescript-eslint/no-unused-expressions': ['error', { allowShortCircuit: true, allowTernary: true }],
      // Off: refs read and written while rendering, state set in effects and objects changed after
      // rendering are deliberate here (the `latest.current = props` pattern and its kin); the other
      // compiler rules found nothing, and their analysis of every component is three quarters of a cold lint.
      ...Object.fromEntries(compilerRules.map((r) => [r, 'off'])),
    },
  },
  {
    files: ['tests/**'],
    rules: {
      // Tests read and patch notebook information files as free JSON, deep keys and all.
      '@typescript-eslint/no-explicit-any': 'off',
    },
  },
);
