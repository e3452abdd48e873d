// The shell around the screens after the setup: the sidebar, the screen shown beside it and the
// corner notice of updates. Every screen is mounted as mountX(container, deps) and answers
// {dispose(), unsavedChanges()}; the shell asks the screen before it leaves it.

import {errorText, invokeCommand} from '../lib/backend.js';
import {el} from '../lib/dom.js';
import {prependIcon} from '../lib/icons.js';
import {mountDashboard} from '../dashboard/screen.js';
import {mountSettings} from '../settings/screen.js';
import {mountUpdateToast} from '../updates/views.js';
import {followDeepLinks} from './deep-links.js';
import {LeaveGuardDialog} from './leave-guard.js';

const SIDEBAR_ITEMS = Object.freeze([
    Object.freeze({id: 'dashboard', label: 'ダッシュボード', icon: 'dashboard'}),
    Object.freeze({id: 'settings', label: '設定', icon: 'settings'}),
]);

function drawSidebar(sh) {
    sh.nav.replaceChildren(
        el('div', {class: 'sidebar-brand', text: 'Vellumtrack'}),
        el('ul', {class: 'sidebar-nav'}, SIDEBAR_ITEMS.map((item) => el('li', {}, [
            prependIcon(el('button', {
                type: 'button',
                class: item.id === sh.current ? 'nav-item is-active' : 'nav-item',
                attrs: {'aria-current': item.id === sh.current ? 'page' : null},
                on: {click: () => navigate(sh, item.id)},
            }, [el('span', {text: item.label})]), item.icon),
        ]))),
    );
}

// The one way off a screen: asks the screen about unsaved changes and, when it has some, the user;
// `leave` runs once leaving is settled. Answers whether the user is being asked.
function leaveScreen(sh, leave, closing) {
    const screen = sh.screen;
    const unsaved = screen ? screen.unsavedChanges() : null;
    if (!unsaved) {
        leave();
        return false;
    }
    LeaveGuardDialog({
        labels: unsaved.labels,
        save: unsaved.save,
        closing,
        onLeave: () => {
            // The user may have navigated meanwhile; leave only the screen that asked.
            if (sh.screen === screen) {
                leave();
            }
        },
    });
    return true;
}

// Leaves the current screen for another one, after asking the screen about unsaved changes.
function navigate(sh, id) {
    if (id === sh.current && sh.screen) {
        return;
    }
    if (id === sh.current) {
        show(sh, id);
        return;
    }
    leaveScreen(sh, () => show(sh, id), false);
}

// The window's close button: true while the user is asked (the window then closes from here, or
// stays); false when nothing would be lost and the window may close at once.
function requestClose(sh) {
    let asking = false;
    asking = leaveScreen(sh, () => {
        if (asking) {
            window.close();
        }
    }, true);
    return asking;
}

function show(sh, id) {
    sh.current = id;
    drawSidebar(sh);
    mountScreen(sh);
}

function unmountScreen(sh) {
    if (sh.screen) {
        sh.screen.dispose();
    }
    sh.screen = null;
    sh.content.replaceChildren();
}

async function mountScreen(sh) {
    sh.mountToken += 1;
    const token = sh.mountToken;
    unmountScreen(sh);
    if (sh.current === 'dashboard') {
        sh.screen = mountDashboard(sh.content, {});
        return;
    }
    let view;
    try {
        view = await invokeCommand('load_settings');
    } catch (error) {
        if (token === sh.mountToken) {
            sh.content.replaceChildren(
                el('p', {class: 'result warn', text: `設定の読み込みに失敗しました: ${errorText(error)}`}));
        }
        return;
    }
    if (token === sh.mountToken) {
        sh.screen = mountSettings(sh.content, {view, rerunBoot: sh.rerunBoot});
    }
}

// Mounts the shell on the dashboard into root; `rerunBoot` starts the page again.
export function mountShell(root, {rerunBoot}) {
    const sh = {
        rerunBoot,
        current: 'dashboard',
        screen: null,
        // Answers of a settings load that a later navigation overtook are dropped.
        mountToken: 0,
        nav: el('nav', {class: 'sidebar', attrs: {'aria-label': 'メインナビゲーション'}}),
        content: el('main', {class: 'shell-content'}),
    };
    root.replaceChildren(el('div', {class: 'shell'}, [sh.nav, sh.content]));
    const removeToast = mountUpdateToast(root);
    const stopDeepLinks = followDeepLinks((route) => {
        if (route === 'settings') {
            navigate(sh, 'settings');
        }
    });
    drawSidebar(sh);
    mountScreen(sh);
    return {
        dispose() {
            sh.mountToken += 1;
            if (sh.screen) {
                sh.screen.dispose();
            }
            sh.screen = null;
            removeToast();
            stopDeepLinks();
        },
        unsavedChanges: () => (sh.screen ? sh.screen.unsavedChanges() : null),
        requestClose: () => requestClose(sh),
    };
}
