// The Codex command-line tool as found on this computer: where it is, its version and its sign-in.

import {errorText, invokeCommand} from '../lib/backend.js';
import {button, el} from '../lib/dom.js';

const CODEX_LOGIN_BADGES = Object.freeze({
    chatgpt: {text: 'ChatGPT ログイン済み', tone: 'ok'},
    api_key: {text: 'APIキーでログイン', tone: 'warn'},
    unknown: {text: '未ログイン / 判定不能', tone: 'muted'},
});
const CODEX_NOT_FOUND_NOTICE =
    'Codex CLI が見つかりません。Node.js を入れたうえで npm install -g @openai/codex を実行し、PATH を通すか、上の欄に実行ファイルのフルパスを入力してください。';
const CODEX_API_KEY_NOTICE =
    'APIキーでログインしています。ChatGPT サブスク枠ではなくご自身の API アカウントに課金されます。';
const CODEX_SIGN_IN_NOTICE =
    'ChatGPT へのログインを確認できませんでした。ターミナルで codex login を実行してください。（判定できないだけの場合もあるため、このまま保存・実行はできます）';

// Nothing known of Codex yet; the first look happens when its engine is shown.
export function newCodexProbe() {
    return {env: null, inspecting: false, autoInspected: false};
}

// What the Codex panel shows before, during and after a look: the path and how it was found, the
// version, the sign-in badge and the notices saying what to do.
function codexPanelView(env, inspecting) {
    if (inspecting) {
        return {
            pathText: '検査中…',
            versionText: '検査中…',
            loginBadge: {text: '検査中…', tone: 'muted'},
            notices: [],
            canInspect: false,
        };
    }
    if (!env) {
        return {
            pathText: '未検査',
            versionText: '未検査',
            loginBadge: {text: '未検査', tone: 'muted'},
            notices: [],
            canInspect: true,
        };
    }
    const notFound = env.source === 'not_found';
    let pathText = '見つかりません';
    if (env.executable_path) {
        const suffix = env.source === 'detected' ? '（自動検出）' : env.source === 'configured' ? '（手入力）' : '';
        pathText = env.executable_path + suffix;
    }
    const versionText = env.version ? env.version : notFound ? '—' : '取得できませんでした';
    const notices = env.error ? [env.error] : [];
    let loginBadge;
    if (notFound) {
        loginBadge = {text: '未検出', tone: 'muted'};
        notices.push(CODEX_NOT_FOUND_NOTICE);
    } else {
        loginBadge = CODEX_LOGIN_BADGES[env.login] || CODEX_LOGIN_BADGES.unknown;
        if (env.login === 'api_key') {
            notices.push(CODEX_API_KEY_NOTICE);
        } else if (env.login !== 'chatgpt') {
            notices.push(CODEX_SIGN_IN_NOTICE);
        }
    }
    return {pathText, versionText, loginBadge: {...loginBadge}, notices, canInspect: true};
}

// The Codex rows: the path box (empty looks on PATH), the sign-in badge, the path found, a button
// to look again, the version and the notices.
export function codexPanel({probe, executablePath, onExecutablePathChange, onInspect}) {
    const view = codexPanelView(probe.env, probe.inspecting);
    const input = el('input', {
        type: 'text',
        value: executablePath ?? '',
        placeholder: '空欄なら PATH から自動検出します',
        on: {input: () => onExecutablePathChange(input.value)},
    });
    return [
        el('label', {class: 'field'}, [el('span', {text: '実行ファイルのパス'}), input]),
        el('div', {class: 'row'}, [
            el('span', {class: `status-badge status-badge--${view.loginBadge.tone}`, text: view.loginBadge.text}),
            el('span', {class: 'settings-path', text: view.pathText, title: view.pathText}),
            button('再検査', {icon: 'refresh', disabled: !view.canInspect, onClick: () => onInspect()}),
        ]),
        el('p', {class: 'hint', text: `バージョン: ${view.versionText}`}),
        view.notices.map((notice) => el('p', {class: 'hint', text: notice})),
    ];
}

// Looks for Codex at `path`, or on PATH when it is empty; a failed look shows as not found with
// its reason. A look under way is not started twice.
export async function inspectCodex(probe, path, redraw) {
    if (probe.inspecting) {
        return;
    }
    probe.inspecting = true;
    probe.autoInspected = true;
    redraw();
    try {
        probe.env = await invokeCommand('inspect_codex_environment', {executablePath: path ?? ''});
    } catch (error) {
        probe.env = {
            executable_path: null,
            source: 'not_found',
            version: null,
            login: 'unknown',
            error: `Codex CLI の検査に失敗しました: ${errorText(error)}`,
        };
    }
    probe.inspecting = false;
    redraw();
}
