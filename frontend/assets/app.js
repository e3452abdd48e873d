// The main window's page starts here. No UI framework: each screen keeps its state in one object
// and draws its elements again from it; changes that leave the layout alone only change the
// state, so typing keeps the caret.

import {bootApp} from './shell/boot.js';

const appRoot = document.getElementById('app');
if (!appRoot) {
    throw new Error('#app が見つかりません');
}
bootApp(appRoot);
