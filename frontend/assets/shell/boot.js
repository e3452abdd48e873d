// The page's start: the settings decide between the setup wizard and the shell.

import {errorText, invokeCommand} from '../lib/backend.js';
import {mountShell} from './shell.js';
import {mountWizard} from '../wizard/screen.js';

// What is mounted on the page, so that a boot re-run can stop the screen it replaces.
let mounted = null;

// Loads the settings and mounts the wizard (setup not completed) or the shell into root.
export async function bootApp(root) {
    if (mounted) {
        mounted.dispose();
        mounted = null;
    }
    let view;
    try {
        view = await invokeCommand('load_settings');
    } catch (error) {
        root.replaceChildren(document.createTextNode(`設定の読み込みに失敗しました: ${errorText(error)}`));
        return;
    }
    const rerunBoot = () => bootApp(root);
    if (view && view.setup_completed === true) {
        mounted = mountShell(root, {rerunBoot});
    } else {
        mounted = mountWizard(root, {view: view || {}, finish: rerunBoot});
    }
}
