// A settings file that cannot be read: which file, what is wrong with it, and two ways forward
// that lose nothing. The file is fixed by hand in its folder and read again, or the setup wizard
// starts afresh while the broken file stays beside under a name that says so. Nothing is written
// before the user has chosen.

import {errorText, invokeCommand} from '../lib/backend.js';
import {button, el} from '../lib/dom.js';

function facts(problem) {
    const row = (label, value, className) => [
        el('dt', {text: label}),
        el('dd', {class: className, text: value}),
    ];
    return el('dl', {class: 'recovery-facts'}, [
        row('ファイル', problem.path, 'recovery-path'),
        row('問題', problem.problem, 'recovery-problem'),
    ]);
}

function way(title, lead, actions) {
    return el('section', {class: 'recovery-way'}, [
        el('h3', {text: title}),
        el('p', {class: 'settings-panel__lead', text: lead}),
        el('div', {class: 'recovery-way__actions'}, actions),
    ]);
}

// The command's refusal already says that the folder did not open, and why.
async function openFolder(rc) {
    try {
        await invokeCommand('open_settings_folder');
        say(rc, '');
    } catch (error) {
        say(rc, errorText(error));
    }
}

async function startOver(rc) {
    if (rc.busy) {
        return;
    }
    rc.busy = true;
    draw(rc);
    try {
        await invokeCommand('set_aside_settings_file');
    } catch (error) {
        rc.busy = false;
        say(rc, `セットアップをやり直せませんでした: ${errorText(error)}`);
        return;
    }
    if (!rc.disposed) {
        rc.rerunBoot();
    }
}

function say(rc, text) {
    rc.message = text;
    draw(rc);
}

// Draws the screen: the file and its fault, and the two ways on (mend the file and read it again,
// or set it aside and start the setup over).
function draw(rc) {
    if (rc.disposed) {
        return;
    }
    const {problem} = rc;
    const name = problem.path.split('/').pop();
    rc.container.replaceChildren(el('div', {class: 'settings-screen recovery-screen'}, [
        el('header', {class: 'app-header settings-header'}, [
            el('div', {class: 'settings-header__text'}, [
                el('h1', {text: '設定ファイルを読み込めません'}),
                el('p', {class: 'hint', text: '設定ファイルの中身が読み取れないため、Vellumtrack を始められません。ファイルは変更せず、そのまま残してあります。'}),
            ]),
        ]),
        el('section', {class: 'settings-panel'}, [
            facts(problem),
            el('h2', {text: '続ける方法'}),
            way('ファイルを直す',
                'フォルダを開き、テキストエディタでファイルの問題の箇所を直して保存してから、「読み込み直す」を押してください。',
                [
                    button('フォルダを開く', {icon: 'folder', onClick: () => openFolder(rc)}),
                    button('読み込み直す', {icon: 'refresh', onClick: () => rc.rerunBoot()}),
                ]),
            way('初回セットアップからやり直す',
                `今のファイルは同じフォルダに「${name}.broken-日時」の名前で残し、初回セットアップを始めます。` +
                '設定はもう一度入力します。処理履歴と保存済みの APIキーはそのまま使われます。',
                [button('セットアップをやり直す', {
                    icon: 'arrow-right',
                    className: 'primary',
                    disabled: rc.busy,
                    onClick: () => startOver(rc),
                })]),
            rc.message !== '' ? el('p', {class: 'result warn', text: rc.message, attrs: {role: 'status'}}) : null,
        ]),
    ]));
}

// Mounts the screen into the container for `problem` (inspect_settings_file's answer);
// `rerunBoot` starts the page again, after a fix or with the file set aside.
export function mountSettingsRecovery(container, {problem, rerunBoot}) {
    const rc = {container, problem, rerunBoot, busy: false, message: '', disposed: false};
    draw(rc);
    return {
        dispose() {
            rc.disposed = true;
        },
        unsavedChanges: () => null,
    };
}
