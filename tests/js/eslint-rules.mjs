// The project's JavaScript rules: the main window's page (frontend/, ES modules in the browser),
// the scripts sent into the HiNotes page (app/scripts/, classic scripts), the browser tests
// (tests/js) and the fixture HiNotes site (tests/fixtures/hinotes-site). The repository's
// eslint.config.mjs hands them to ESLint wherever it starts; `npm run lint` in tests/js lints it
// all. The product's code keeps small files and short functions, as the C++ is kept.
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
        // The build trees hold the bound page and staged copies of the sources.
        ignores: ['build*/**'],
    },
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
    {
        // The tests run in Node and hand functions to the browser to run in the page: those take
        // their arguments under the names the test gave them, and the contract tests run the
        // page scripts' bodies there as the host does, from text.
        files: ['tests/js/**/*.mjs'],
        languageOptions: {
            ecmaVersion: 2024,
            sourceType: 'module',
            globals: {...globals.node, ...globals.browser},
        },
        rules: {
            ...COMMON_RULES,
            'no-var': 'error',
            'no-shadow': 'off',
            'no-eval': 'off',
            'no-new-func': 'off',
        },
    },
    {
        files: ['tests/fixtures/hinotes-site/server.mjs'],
        languageOptions: {ecmaVersion: 2024, sourceType: 'module', globals: {...globals.node}},
        rules: {...COMMON_RULES, 'no-var': 'error'},
    },
    {
        files: ['tests/fixtures/hinotes-site/public/**/*.js'],
        languageOptions: {ecmaVersion: 2022, sourceType: 'script', globals: {...globals.browser}},
        rules: {...COMMON_RULES, 'no-var': 'error'},
    },
];
