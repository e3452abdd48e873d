// What the update store looks like: the corner notice and the settings screen's section.

import {button, el} from '../lib/dom.js';
import {prependIcon} from '../lib/icons.js';
import {currentUpdateStore, dismissUpdateNotice, followUpdateStore, startUpdateApply, startupUpdateCheck}
    from './store.js';

// A byte count in B, KB or MB.
export function formatSize(value) {
    const bytes = Number.isFinite(value) && value > 0 ? value : 0;
    if (bytes < 1024) {
        return `${Math.round(bytes)} B`;
    }
    if (bytes < 1024 * 1024) {
        return `${Math.round(bytes / 1024)} KB`;
    }
    return `${(bytes / 1048576).toFixed(1)} MB`;
}

// The progress bar's share and label; without a total there is no share, only the bytes so far.
export function downloadProgressView(downloaded, total) {
    const got = Number.isFinite(downloaded) && downloaded > 0 ? downloaded : 0;
    if (Number.isFinite(total) && total > 0) {
        const ratio = Math.min(1, Math.max(0, got / total));
        return {ratio, label: `${formatSize(got)} / ${formatSize(total)}（${Math.round(ratio * 100)}%）`};
    }
    return {ratio: null, label: `${formatSize(got)} を取得しました`};
}

const HIDDEN_TOAST = Object.freeze({
    visible: false,
    title: '',
    body: '',
    showPrimary: false,
    primaryLabel: '',
    showLater: false,
    laterLabel: '',
    progress: null,
    busy: false,
});

// What the corner notice shows in each phase; an update found is offered only by the check at
// start, the settings' own check answers in its section.
function updateToastView(store) {
    const phase = store.phase;
    const shown = (fields) => ({...HIDDEN_TOAST, visible: true, ...fields});
    if (phase.kind === 'applying') {
        return shown({
            title: '更新をダウンロードしています',
            body: '完了すると自動で再起動します。',
            progress: downloadProgressView(phase.downloaded, phase.total),
            busy: true,
        });
    }
    if (phase.kind === 'confirming') {
        return shown({
            title: '実行中の処理があります',
            body: '更新すると、いまの処理を中断してアプリを再起動します。',
            showPrimary: true,
            primaryLabel: 'それでも更新する',
            showLater: true,
            laterLabel: '後で',
        });
    }
    if (phase.kind === 'failed') {
        return shown({
            title: '更新できませんでした',
            body: phase.message,
            showPrimary: true,
            primaryLabel: 'もう一度試す',
            showLater: true,
            laterLabel: '閉じる',
        });
    }
    if (phase.kind === 'result' && store.source === 'startup' && store.outcome && store.outcome.kind === 'available') {
        return shown({
            title: '新しいバージョンがあります',
            body: `${store.outcome.currentVersion} → ${store.outcome.version}`,
            showPrimary: true,
            primaryLabel: '更新する',
            showLater: true,
            laterLabel: '後で',
        });
    }
    return {...HIDDEN_TOAST};
}

// What the settings' update section says and offers in each phase of the store.
function updateStatusView(store) {
    const phase = store.phase;
    const view = {
        statusText: '',
        tone: 'info',
        checkDisabled: false,
        checking: false,
        showApply: false,
        applyLabel: '更新する',
        progress: null,
        notes: null,
    };
    if (phase.kind === 'checking') {
        return {...view, statusText: '更新を確認しています…', checkDisabled: true, checking: true};
    }
    if (phase.kind === 'applying') {
        return {
            ...view,
            statusText: '更新をダウンロードしています。完了すると自動で再起動します。',
            checkDisabled: true,
            progress: downloadProgressView(phase.downloaded, phase.total),
        };
    }
    if (phase.kind === 'confirming') {
        return {
            ...view,
            statusText: '実行中の処理があります。更新すると中断して再起動します。',
            showApply: true,
            applyLabel: 'それでも更新する',
        };
    }
    if (phase.kind === 'failed') {
        return {...view, statusText: phase.message, tone: 'error', showApply: true, applyLabel: 'もう一度試す'};
    }
    const outcome = store.outcome;
    if (phase.kind === 'idle' || !outcome) {
        return {...view, statusText: '更新の確認はまだ行っていません。'};
    }
    if (outcome.kind === 'available') {
        return {
            ...view,
            statusText: `新しいバージョン ${outcome.version} があります（お使いのバージョン: ${outcome.currentVersion}）。`,
            showApply: true,
            notes: outcome.notes ?? null,
        };
    }
    if (outcome.kind === 'latest') {
        return {...view, statusText: '最新です。', tone: 'ok'};
    }
    return {...view, statusText: outcome.message, tone: 'error'};
}

function progressBlock(progress) {
    const fill = el('div', {class: 'update-progress__fill'});
    if (progress.ratio !== null) {
        fill.style.width = `${Math.round(progress.ratio * 100)}%`;
    }
    return el('div', {
        class: progress.ratio === null ? 'update-progress update-progress--indeterminate' : 'update-progress',
    }, [
        el('div', {class: 'update-progress__bar'}, [fill]),
        el('p', {class: 'update-progress__label', text: progress.label}),
    ]);
}

function actionButton({label, primary, quiet, busy, busyLabel, disabled, icon, onClick}) {
    const className = primary ? 'primary' : quiet ? 'button--quiet' : undefined;
    const node = el('button', {
        class: className,
        type: 'button',
        disabled: Boolean(busy) || Boolean(disabled),
        on: onClick ? {click: onClick} : undefined,
    });
    if (busy === undefined) {
        node.append(el('span', {text: label}));
        return icon ? prependIcon(node, icon) : node;
    }
    node.classList.add('btn-swap');
    const face = el('span', {class: 'btn-swap__face'}, [el('span', {text: busy ? busyLabel ?? label : label})]);
    if (busy) {
        prependIcon(face, 'spinner');
    } else if (icon) {
        prependIcon(face, icon);
    }
    node.dataset.ghost = busy ? label : busyLabel ?? label;
    if (!(busy && !icon)) {
        node.classList.add('btn-swap--icon');
    }
    node.append(face);
    return node;
}

// The settings' update section; `onCheck` and `onApply` start the store's check and update.
export function updateSection(store, onCheck, onApply) {
    const view = updateStatusView(store);
    return el('section', {class: 'about-section'}, [
        el('h2', {text: 'アップデート'}),
        el('p', {class: `update-status update-status--${view.tone}`, text: view.statusText}),
        view.notes ? el('p', {class: 'hint', text: view.notes}) : null,
        view.progress ? progressBlock(view.progress) : null,
        el('div', {class: 'row'}, [
            actionButton({
                label: '今すぐ更新を確認',
                quiet: view.showApply,
                busy: view.checking,
                busyLabel: '確認しています…',
                disabled: view.checkDisabled,
                icon: 'refresh',
                onClick: onCheck,
            }),
            view.showApply ? actionButton({label: view.applyLabel, primary: true, onClick: onApply}) : null,
        ]),
    ]);
}

// Mounts the corner notice into `root`, follows the store and starts the check at start; answers
// a function that removes it.
export function mountUpdateToast(root) {
    const host = el('div', {class: 'update-toast-host'});
    const redraw = () => {
        const view = updateToastView(currentUpdateStore());
        host.hidden = !view.visible;
        host.replaceChildren();
        if (!view.visible) {
            return;
        }
        const toast = el('div', {class: 'update-toast', attrs: {role: 'status'}}, [
            el('p', {class: 'update-toast__title', text: view.title}),
            el('p', {class: 'update-toast__body', text: view.body}),
            view.progress ? progressBlock(view.progress) : null,
        ]);
        if (view.showLater || view.showPrimary) {
            toast.append(el('div', {class: 'update-toast__actions'}, [
                view.showLater ? button(view.laterLabel, {
                    className: 'button--quiet',
                    disabled: view.busy,
                    onClick: () => dismissUpdateNotice(redraw),
                }) : null,
                view.showPrimary ? button(view.primaryLabel, {
                    className: 'primary',
                    disabled: view.busy,
                    onClick: () => startUpdateApply(redraw),
                }) : null,
            ]));
        }
        host.append(toast);
    };
    root.append(host);
    const stopFollowing = followUpdateStore(redraw);
    redraw();
    startupUpdateCheck(redraw);
    return () => {
        host.remove();
        stopFollowing();
    };
}
