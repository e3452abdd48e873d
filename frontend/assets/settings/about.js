// The settings screen's about tab: the version, the update section, the notes on the use of this
// program and the donation page.

import {APP_VERSION, DONATION} from '../configuration.js';
import {errorText, invokeCommand} from '../lib/backend.js';
import {button, el} from '../lib/dom.js';
import {currentUpdateStore, runUpdateCheck, startUpdateApply} from '../updates/store.js';
import {updateSection} from '../updates/views.js';

// The configured donation page over https, or null while the configuration still carries the
// template's placeholder (a host under the reserved top-level domain invalid): a page there could
// belong to anyone, so no link is shown.
function realDonationPage(url) {
    let parsed;
    try {
        parsed = new URL(url);
    } catch (_) {
        return null;
    }
    const host = parsed.hostname.toLowerCase().replace(/\.$/, '');
    if (parsed.protocol !== 'https:' || host === 'invalid' || host.endsWith('.invalid')) {
        return null;
    }
    return url;
}

const DONATION_PAGE_URL = realDonationPage(DONATION && DONATION.url);

const ABOUT_NOTES = Object.freeze([
    '本アプリは HiDock / HiNotes の公式アプリではありません。個人が開発した独立したユーティリティです。',
    'HiNotes を利用できるかどうか、その利用規約を守ること、およびアカウントの管理は、ご利用者ご自身の責任となります。',
    'HiNotes 側の画面や仕様が変わると、動作しなくなることがあります。動作は保証されません。',
]);


async function openDonationPage(render, setStatus) {
    try {
        await invokeCommand('plugin:opener|open_url', {url: DONATION_PAGE_URL});
    } catch (error) {
        setStatus(`ブラウザを開けませんでした: ${errorText(error)}`, 'warn');
        render();
    }
}

function donationSection(render, setStatus) {
    return el('section', {class: 'about-section'}, [
        el('h2', {text: '開発を応援する'}),
        el('p', {text: 'HiNotes 側の変更への追随と、これからの改善は、応援に支えられています。'}),
        el('div', {class: 'row'}, [
            button('Ko-fi で応援する', {
                icon: 'open',
                className: 'button--quiet',
                onClick: () => openDonationPage(render, setStatus),
            }),
        ]),
        el('p', {
            class: 'hint',
            text: `これは任意の寄付（投げ銭）で、機能や保証の対価ではありません。ボタンを押すと次のページが開きます: ${DONATION_PAGE_URL}`,
        }),
    ]);
}

// The about tab; `render` draws the screen again, `setStatus` shows a line under the save button.
export function aboutSections(render, setStatus) {
    return [
        el('section', {class: 'about-section'}, [
            el('h2', {text: 'バージョン'}),
            el('p', {class: 'about-version', text: `Vellumtrack ${APP_VERSION}`}),
        ]),
        updateSection(currentUpdateStore(), () => runUpdateCheck('manual', render), () => startUpdateApply(render)),
        el('section', {class: 'about-section'}, [
            el('h2', {text: 'このアプリについて'}),
            el('ul', {class: 'about-list'}, ABOUT_NOTES.map((note) => el('li', {text: note}))),
        ]),
        DONATION_PAGE_URL && donationSection(render, setStatus),
    ];
}
