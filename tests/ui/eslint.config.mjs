// Lint of the web interface's modules: ESLint's recommended rules, for browser modules.
import js from '@eslint/js';
import globals from 'globals';

export default [
  {
    files: ['ui/dist/js/**/*.js'],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'module',
      globals: globals.browser,
    },
  },
];
