// The update notices: the start-up check and its corner notice, the apply with its question while a
// run is going and its download progress, and the update section of the about tab.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {dashboardState, frontendSession, reject, settle, waitText} from './support/frontend.mjs';

const session = frontendSession();

function offer(version, notes = null) {
    return {available: true, version, notes, current_version: '1.1.0'};
}

// On a stopped clock: the dashboard's polls would otherwise add state queries of their own.
async function openShell(handlers) {
    const opened = await session.open({handlers, fakeClock: true});
    await waitText(opened.page, '.shell-content h1', 'ダッシュボード');
    await opened.backend.waitForCall('check_for_update');
    return opened;
}

async function toast(page) {
    return page.evaluate(() => {
        const host = document.querySelector('.update-toast-host');
        if (!host || host.hidden) {
            return null;
        }
        return Array.from(host.querySelectorAll('p, button'), (node) => node.textContent);
    });
}

async function aboutTab(page) {
    await page.click('.nav-item:has-text("設定")');
    await page.click('#settings-tab-about');
    await page.waitForSelector('.update-status');
}

describe('start-up check', () => {
    test('a newer version raises the notice; "後で" dismisses it, the about tab still offers it', async () => {
        const {page, backend} = await openShell({check_for_update: offer('v1.2.0', '不具合の修正')});
        await waitText(page, '.update-toast__title', '新しいバージョンがあります');
        assert.deepEqual(await toast(page), ['新しいバージョンがあります', '1.1.0 → v1.2.0', '後で', '更新する']);
        assert.equal(await page.getAttribute('.update-toast', 'role'), 'status');
        await page.click('.update-toast button:has-text("後で")');
        await page.waitForFunction(() => document.querySelector('.update-toast-host').hidden);
        await aboutTab(page);
        await waitText(page, '.update-status', '新しいバージョン v1.2.0 があります（お使いのバージョン: 1.1.0）。');
        await waitText(page, '.update-status + .hint', '不具合の修正');
        assert.deepEqual(await page.locator('.about-section:has(h2:text-is("アップデート")) button').allTextContents(),
                         ['今すぐ更新を確認', '更新する']);
        assert.equal(backend.callsOf('check_for_update').length, 1);
    });

    const quiet = [
        {name: 'the same version', answer: offer('1.1.0'), status: '最新です。', tone: 'ok'},
        {name: 'an older version', answer: offer('1.0.9'), status: '最新です。', tone: 'ok'},
        {name: 'nothing offered', answer: {available: false, version: null, notes: null, current_version: '1.1.0'},
         status: '最新です。', tone: 'ok'},
        {name: 'five version parts', answer: offer('1.2.0.0.1'), status: '配信されているバージョンを読み取れませんでした。',
         tone: 'error'},
        {name: 'a failed check', answer: reject('更新を確認できませんでした（Network）'),
         status: '更新を確認できませんでした（更新を確認できませんでした（Network））。', tone: 'error'},
    ];
    for (const {name, answer, status, tone} of quiet) {
        test(`${name} shows no notice, only the about tab's line`, async () => {
            const {page} = await openShell({check_for_update: answer});
            await settle(page);
            assert.equal(await toast(page), null);
            await aboutTab(page);
            await waitText(page, '.update-status', status);
            assert.equal(await page.getAttribute('.update-status', 'class'), `update-status update-status--${tone}`);
        });
    }
});

describe('apply', () => {
    test('a running run asks first; agreeing downloads with progress, a failure offers another try', async () => {
        const {page, backend} = await openShell({
            check_for_update: offer('1.2.0'),
            get_dashboard_state: () => dashboardState({is_running: true}),
        });
        await page.click('.update-toast button:has-text("更新する")');
        await waitText(page, '.update-toast__title', '実行中の処理があります');
        assert.deepEqual(await toast(page), ['実行中の処理があります', '更新すると、いまの処理を中断してアプリを再起動します。', '後で',
                                             'それでも更新する']);
        const dashboardQueries = backend.callsOf('get_dashboard_state').length;
        const apply = backend.hold('apply_update');
        await page.click('.update-toast button:has-text("それでも更新する")');
        const call = await apply;
        assert.equal(backend.callsOf('get_dashboard_state').length, dashboardQueries);
        // Besides the shell's own subscription to links handed to the program.
        const own = ['deep-link'];
        assert.deepEqual(backend.callsOf('plugin:event|listen').map((args) => args.event).filter((event) => !own.includes(event)),
                         ['update-download-progress']);
        await waitText(page, '.update-toast__title', '更新をダウンロードしています');
        await waitText(page, '.update-progress__label', '0 B を取得しました');
        assert.equal(await page.locator('.update-progress--indeterminate').count(), 1);
        assert.equal(await page.locator('.update-toast button').count(), 0);

        await page.evaluate(() => window.__vtEmit('update-download-progress', {downloaded: 5242880, total: 10485760}));
        await waitText(page, '.update-progress__label', '5.0 MB / 10.0 MB（50%）');
        assert.equal(await page.evaluate(() => document.querySelector('.update-progress__fill').style.width), '50%');
        await page.evaluate(() => window.__vtEmit('update-download-progress', {downloaded: 5242880, total: null}));
        await waitText(page, '.update-progress__label', '5.0 MB を取得しました');

        call.reject('更新の適用に失敗しました（Signature）');
        await waitText(page, '.update-toast__title', '更新できませんでした');
        assert.deepEqual(await toast(page), ['更新できませんでした', '更新の適用に失敗しました（Signature）', '閉じる', 'もう一度試す']);
        await backend.waitForCall('plugin:event|unlisten');
        assert.equal(await page.evaluate(() => window.__vtListeners('update-download-progress')), 0);
        // A late progress event changes nothing.
        await page.evaluate(() => window.__vtEmit('update-download-progress', {downloaded: 1, total: 2}));
        assert.equal(await page.locator('.update-progress').count(), 0);

        // "もう一度試す" asks again; with no run it downloads at once.
        backend.on('get_dashboard_state', dashboardState());
        backend.on('apply_update', reject('適用できる更新がありません'));
        await page.click('.update-toast button:has-text("もう一度試す")');
        await waitText(page, '.update-toast__body', '適用できる更新がありません');
        assert.equal(backend.callsOf('get_dashboard_state').length, dashboardQueries + 1);
        await page.click('.update-toast button:has-text("閉じる")');
        await page.waitForFunction(() => document.querySelector('.update-toast-host').hidden);
        await aboutTab(page);
        await waitText(page, '.update-status', '新しいバージョン 1.2.0 があります（お使いのバージョン: 1.1.0）。');
    });

    test('a failed subscription fails the apply without calling it', async () => {
        const {page, backend} = await openShell({
            check_for_update: offer('1.2.0'),
            'plugin:event|listen': reject('Command plugin:event|listen not allowed by ACL'),
        });
        await page.click('.update-toast button:has-text("更新する")');
        await waitText(page, '.update-toast__body', 'Command plugin:event|listen not allowed by ACL');
        assert.equal(backend.callsOf('apply_update').length, 0);
    });
});

describe('about tab', () => {
    test('a manual check shows its finding only in the tab, with a busy button meanwhile', async () => {
        const {page, backend} = await openShell({check_for_update: offer('1.0.0')});
        await aboutTab(page);
        await waitText(page, '.update-status', '最新です。');
        const check = backend.hold('check_for_update');
        await page.click('button:has-text("今すぐ更新を確認")');
        const call = await check;
        await waitText(page, '.update-status', '更新を確認しています…');
        const busy = page.locator('.about-section button.btn-swap');
        assert.equal(await busy.isDisabled(), true);
        assert.equal(await busy.textContent(), '確認しています…');
        assert.equal(await busy.getAttribute('data-ghost'), '今すぐ更新を確認');
        call.resolve(offer('1.10.0'));
        await waitText(page, '.update-status', '新しいバージョン 1.10.0 があります（お使いのバージョン: 1.1.0）。');
        assert.equal(await busy.getAttribute('data-ghost'), '確認しています…');
        assert.equal(await busy.getAttribute('class'), 'button--quiet btn-swap btn-swap--icon');
        assert.equal(await toast(page), null);

        backend.on('check_for_update', reject(`  長い\n理由 ${'あ'.repeat(300)}`));
        await page.click('button:has-text("今すぐ更新を確認")');
        await waitText(page, '.update-status', `更新を確認できませんでした（長い 理由 ${'あ'.repeat(194)}…）。`);
        backend.on('check_for_update', reject(''));
        await page.click('button:has-text("今すぐ更新を確認")');
        await waitText(page, '.update-status', '更新を確認できませんでした。');
    });

    test('versions, sizes and error texts', async () => {
        const {page} = await openShell({});
        const result = await page.evaluate(async () => {
            const m = {...await import('/assets/updates/store.js'), ...await import('/assets/updates/views.js')};
            const outcome = (answer) => {
                const o = m.updateOutcomeOf(answer);
                return o.kind === 'available' ? `available ${o.version}` : o.kind === 'latest' ? 'latest' : o.message;
            };
            return {
                parsed: ['v1.2.0-beta', ' V2+build ', '1.2.3.4', '1.2.3.4.5', '1.x', '', 'v', 7, '01.2']
                    .map((text) => JSON.stringify(m.parseVersion(text))),
                compared: [['1.1', '1.1.0'], ['1.10.0', '1.9.9'], ['1.2.0', '1.2.1'], ['x', '1']]
                    .map(([a, b]) => m.compareVersions(m.parseVersion(a), m.parseVersion(b))),
                outcomes: [
                    null,
                    {available: true, version: '2.0.0', current_version: 'dev'},
                    {available: true, version: '  ', current_version: '1.1.0'},
                    {available: true, version: '1.1.0-rc1', current_version: '1.1.0'},
                ].map(outcome),
                sizes: [0, 1023, 1024, 1048575, 1048576, 12.3 * 1048576, -5, NaN].map((n) => m.formatSize(n)),
                progress: [[512, 2048], [4096, 0], [-1, 10]].map(([d, t]) => m.downloadProgressView(d, t)),
                errors: [new Error(' a \n b '), null, {toString: () => 'obj'}].map((e) => m.updateErrorText(e)),
            };
        });
        assert.deepEqual(result.parsed, ['[1,2,0]', '[2]', '[1,2,3,4]', 'null', 'null', 'null', 'null', 'null', '[1,2]']);
        assert.deepEqual(result.compared, [0, 1, -1, null]);
        assert.deepEqual(result.outcomes, ['更新を確認できませんでした。', 'available 2.0.0', '配信されているバージョンを読み取れませんでした。',
                                           'latest']);
        assert.deepEqual(result.sizes, ['0 B', '1023 B', '1 KB', '1024 KB', '1.0 MB', '12.3 MB', '0 B', '0 B']);
        assert.deepEqual(result.progress, [
            {ratio: 0.25, label: '512 B / 2 KB（25%）'},
            {ratio: null, label: '4 KB を取得しました'},
            {ratio: 0, label: '0 B / 10 B（0%）'},
        ]);
        assert.deepEqual(result.errors, ['a b', '', 'obj']);
    });
});
