// The project's JavaScript rules: the main window's page (frontend/, ES modules in the browser) and
// the scripts sent into the HiNotes page (app/scripts/, classic scripts). Run from the repository:
//   tests/js/node_modules/.bin/eslint --config tests/js/eslint.config.mjs frontend app/scripts
// Small files and short functions, as the C++ is kept.
import js from '@eslint/js';
import globals from 'globals';

const SIZE_LIMITS = {
    'max-lines': ['error', {max: 400, skipBlankLines: true, skipComments: true}],
    'max-lines-per-function': ['error', {max: 80, skipBlankLines: true, skipComments: true, IIFEs: false}],
};

const COMMON_RULES = {
    ...js.configs.recommended.rules,
    'no-unused-vars': ['error', {args: 'after-used', argsIgnorePattern: '^_', caughtErrors: 'none'}],
    'no-empty': ['error', {allowEmptyCatch: true}],
    'eqeqeq': ['error', 'always', {null: 'ignore'}],
    'prefer-const': 'error',
    'no-eval': 'error',
    'no-implied-eval': 'error',
    'no-new-func': 'error',
    'no-shadow': 'error',
    'curly': ['error', 'all'],
};

export default [
    {
        files: ['frontend/**/*.js'],
        languageOptions: {
            ecmaVersion: 2022,
            sourceType: 'module',
            globals: {...globals.browser},
        },
        rules: {...COMMON_RULES, ...SIZE_LIMITS, 'no-var': 'error'},
    },
    {
        // Each runs alone in the HiNotes page; the wrappers are templates whose placeholders the
        // native side fills in, and their function's parameters name what the body may use.
        files: ['app/scripts/**/*.js'],
        languageOptions: {
            ecmaVersion: 2022,
            sourceType: 'script',
            globals: {...globals.browser, __BODY__: 'readonly', __REQUEST_ID__: 'readonly', __REPLY_TRANSPORT__: 'readonly'},
        },
        rules: {
            ...COMMON_RULES,
            ...SIZE_LIMITS,
            'no-unused-vars': ['error', {args: 'none', caughtErrors: 'none'}],
            'no-shadow': 'off',
            'no-useless-assignment': 'off',
        },
    },
    {
        // The DOM contract is one file by design: the one place that knows the HiNotes pages.
        files: ['app/scripts/hinotes-contract.js'],
        rules: {'max-lines': 'off'},
    },
];
