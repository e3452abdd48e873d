// The page's start: the settings decide between the setup wizard and the shell.

import {errorText, invokeCommand} from '../lib/backend.js';
import {mountShell} from './shell.js';
import {mountWizard} from '../wizard/screen.js';
import {mountSettingsRecovery} from '../recovery/screen.js';

// What is mounted on the page, so that a boot re-run can stop the screen it replaces.
let mounted = null;

// The program asks here when the user closes the window: true keeps it open while the mounted
// screen asks the user about unsaved changes.
globalThis.__vellumtrackCloseRequested = () =>
    Boolean(mounted && typeof mounted.requestClose === 'function' && mounted.requestClose());

// A settings file that cannot be read gets its own screen; any other failure (the folder, the
// key store) only its line.
async function mountLoadFailure(root, text, rerunBoot) {
    let problem;
    try {
        problem = await invokeCommand('inspect_settings_file');
    } catch {
        problem = null;
    }
    if (problem && typeof problem === 'object' && typeof problem.path === 'string') {
        return mountSettingsRecovery(root, {problem, rerunBoot});
    }
    root.replaceChildren(document.createTextNode(`設定の読み込みに失敗しました: ${text}`));
    return null;
}

// Loads the settings and mounts the wizard (setup not completed) or the shell into root.
export async function bootApp(root) {
    if (mounted) {
        mounted.dispose();
        mounted = null;
    }
    const rerunBoot = () => bootApp(root);
    let view;
    try {
        view = await invokeCommand('load_settings');
    } catch (error) {
        mounted = await mountLoadFailure(root, errorText(error), rerunBoot);
        return;
    }
    if (view && view.setup_completed === true) {
        mounted = mountShell(root, {rerunBoot});
    } else {
        mounted = mountWizard(root, {view: view || {}, finish: rerunBoot});
    }
}
