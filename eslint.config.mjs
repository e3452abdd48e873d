// ESLint finds this file from every folder of the repository, editors included; the rules live
// beside the pinned linter in tests/js, where their packages resolve.
export { default } from './tests/js/eslint-rules.mjs';
