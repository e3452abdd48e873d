// The main window's page: boot, the shell's navigation with the leave guard, the contract check and
// the shared helpers, in Chromium under the application's content security policy.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {frontendSession, reject, settingsView, settle, startFrontendServer, waitText} from './support/frontend.mjs';

const session = frontendSession();

async function activeNavItem(page) {
    return page.evaluate(() => {
        const active = document.querySelectorAll('.nav-item.is-active');
        return Array.from(active, (node) => `${node.textContent}|${node.getAttribute('aria-current')}`);
    });
}

describe('boot', () => {
    test('settings without completed setup open the wizard alone: no sidebar, no update check', async () => {
        const {page, backend} = await session.open({handlers: {load_settings: () => settingsView({setup_completed: false})}});
        await waitText(page, '.settings-header h1', 'Vellumtrack — 初回セットアップ');
        await settle(page);
        assert.equal(await page.locator('.sidebar').count(), 0);
        assert.equal(await page.locator('.update-toast-host').count(), 0);
        assert.deepEqual(backend.names(), ['load_settings']);
    });

    test('completed setup shows the shell on the dashboard and checks for updates once', async () => {
        const {page, backend} = await session.open();
        await waitText(page, '.shell-content h1', 'ダッシュボード');
        assert.equal(await page.getAttribute('.sidebar', 'aria-label'), 'メインナビゲーション');
        await waitText(page, '.sidebar-brand', 'Vellumtrack');
        assert.deepEqual(await activeNavItem(page), ['ダッシュボード|page']);
        await backend.waitForCall('check_for_update');
        assert.equal(await page.locator('#app > .update-toast-host').count(), 1);
        // Each icon is a line drawing hidden from assistive technology.
        const icon = await page.evaluate(() => {
            const svg = document.querySelector('.nav-item svg');
            return ['viewBox', 'width', 'height', 'fill', 'stroke', 'stroke-width', 'aria-hidden', 'focusable', 'class']
                .map((name) => svg.getAttribute(name));
        });
        assert.deepEqual(icon, ['0 0 24 24', '18', '18', 'none', 'currentColor', '2', 'true', 'false', 'icon']);
    });

    test('a failed load leaves only its line on the page', async () => {
        const {page} = await session.open({handlers: {load_settings: reject('設定ファイルの形式が不正です: x')}});
        await waitText(page, '#app', '設定の読み込みに失敗しました: 設定ファイルの形式が不正です: x');
        assert.equal(await page.locator('#app *').count(), 0);
    });

    test('without the template-label normaliser the page stops with an error that names it', async () => {
        const server = await startFrontendServer({omit: ['assets/template-label.js']});
        try {
            const {page, backend} = await session.open({server});
            await page.waitForFunction(() => document.readyState === 'complete');
            await settle(page);
            assert.equal(session.pageErrors.length, 1);
            assert.match(session.pageErrors[0], /template-label\.js/);
            assert.match(session.pageErrors[0], /__VELLUMTRACK_TEMPLATE_LABEL__/);
            session.pageErrors = [];
            assert.deepEqual(backend.names(), []);
            assert.equal(await page.locator('#app *').count(), 0);
        } finally {
            await session.page?.close();
            session.page = null;
            await server.close();
        }
    });
});

describe('a settings file that cannot be read', () => {
    const PATH = '/home/user/.config/app.vellumtrack.desktop/settings.json';
    const PROBLEM = {
        path: PATH,
        folder: '/home/user/.config/app.vellumtrack.desktop',
        problem: '1 行目 51 列目（この位置かその直前）: true・false・null のどれでもない語があります。',
        line: 1,
        column: 51,
    };
    const broken = reject('設定ファイルの形式が不正です: parse error at line 1, column 54');

    test('its screen names the file and the fault and writes nothing before the user chooses', async () => {
        const {page, backend} = await session.open({handlers: {load_settings: broken, inspect_settings_file: PROBLEM}});
        await waitText(page, '.recovery-screen h1', '設定ファイルを読み込めません');
        await waitText(page, '.recovery-path', PATH);
        await waitText(page, '.recovery-problem', '1 行目 51 列目（この位置かその直前）: true・false・null のどれでもない語があります。');
        assert.equal(await page.locator('.sidebar').count(), 0);
        await settle(page);
        assert.deepEqual(backend.names(), ['load_settings', 'inspect_settings_file']);

        await page.getByRole('button', {name: 'フォルダを開く'}).click();
        await backend.waitForCall('open_settings_folder');
        assert.deepEqual(backend.callsOf('set_aside_settings_file'), []);
        // Fixed by hand meanwhile: reading again shows the program.
        backend.on('load_settings', () => settingsView());
        await page.getByRole('button', {name: '読み込み直す'}).click();
        await waitText(page, '.shell-content h1', 'ダッシュボード');
        assert.deepEqual(backend.callsOf('set_aside_settings_file'), []);
    });

    test('starting again sets the file aside first, then opens the wizard; a refusal is shown', async () => {
        const {page, backend} = await session.open({handlers: {
            load_settings: broken,
            inspect_settings_file: PROBLEM,
            set_aside_settings_file: reject('設定ファイルの名前を変えられません: Permission denied'),
        }});
        const startOver = page.getByRole('button', {name: 'セットアップをやり直す'});
        await startOver.click();
        await waitText(page, '.recovery-screen [role="status"]',
            'セットアップをやり直せませんでした: 設定ファイルの名前を変えられません: Permission denied');
        assert.equal(backend.callsOf('load_settings').length, 1);

        backend.on('set_aside_settings_file', () => {
            backend.on('load_settings', () => settingsView({setup_completed: false, output_root: ''}));
            return `${PATH}.broken-20261217-103000`;
        });
        await startOver.click();
        await waitText(page, '.settings-header h1', 'Vellumtrack — 初回セットアップ');
        assert.deepEqual(backend.names().slice(-2), ['set_aside_settings_file', 'load_settings']);
    });

    test('a folder that does not open is told once, in the words of the command', async () => {
        const refusal = `フォルダを開くファイルマネージャーが登録されていません: ${PROBLEM.folder}`;
        const {page, backend} = await session.open({handlers: {
            load_settings: broken,
            inspect_settings_file: PROBLEM,
            open_settings_folder: reject(refusal),
        }});
        await page.getByRole('button', {name: 'フォルダを開く'}).click();
        await backend.waitForCall('open_settings_folder');
        await waitText(page, '.recovery-screen [role="status"]', refusal);
    });

    test('a failure that is not the file keeps its line', async () => {
        const {page} = await session.open({handlers: {load_settings: reject('設定フォルダを作成できません'), inspect_settings_file: null}});
        await waitText(page, '#app', '設定の読み込みに失敗しました: 設定フォルダを作成できません');
        assert.equal(await page.locator('#app *').count(), 0);
    });
});

describe('navigation', () => {
    test('a sidebar item under the pointer keeps the sidebar colours, the active one its own', async () => {
        const {page} = await session.open();
        await waitText(page, '.shell-content h1', 'ダッシュボード');
        const colours = (selector) => page.evaluate((s) => {
            const style = getComputedStyle(document.querySelector(s));
            return [style.backgroundColor, style.color];
        }, selector);
        const hovered = '.nav-item:not(.is-active)';
        assert.deepEqual(await colours(hovered), ['rgba(0, 0, 0, 0)', 'rgb(207, 216, 212)']);
        await page.hover(hovered);
        assert.deepEqual(await colours(hovered), ['rgb(34, 64, 58)', 'rgb(255, 255, 255)']);
        await page.hover('.nav-item.is-active');
        assert.deepEqual(await colours('.nav-item.is-active'), ['rgb(15, 118, 110)', 'rgb(255, 255, 255)']);
    });

    test('the active item does nothing; a failed settings load can be retried from the sidebar', async () => {
        let loads = 0;
        const {page, backend} = await session.open({
            fakeClock: true,
            handlers: {
                load_settings: () => {
                    loads += 1;
                    return loads === 2 ? reject('入出力エラー: busy') : settingsView();
                },
            },
        });
        await waitText(page, '.shell-content h1', 'ダッシュボード');
        await backend.waitForCall('get_dashboard_state');
        await page.click('.nav-item:has-text("ダッシュボード")');
        await settle(page);
        assert.equal(backend.callsOf('get_dashboard_state').length, 1);

        await page.click('.nav-item:has-text("設定")');
        await waitText(page, '.shell-content', '設定の読み込みに失敗しました: 入出力エラー: busy');
        assert.deepEqual(await activeNavItem(page), ['設定|page']);
        await page.click('.nav-item:has-text("設定")');
        await waitText(page, '.shell-content h1', '設定');
        assert.equal(loads, 3);

        // Nothing changed: the dashboard comes back at once, freshly mounted.
        await page.click('.nav-item:has-text("ダッシュボード")');
        await waitText(page, '.shell-content h1', 'ダッシュボード');
        assert.equal(await page.locator('dialog').count(), 0);
        await backend.waitForCall('get_dashboard_state', 2);
    });

    test('a settings link handed to the running program shows the settings screen', async () => {
        const {page, backend} = await session.open();
        await waitText(page, '.shell-content h1', 'ダッシュボード');
        await page.waitForFunction(() => window.__vtListeners('deep-link') === 1);
        await page.evaluate(() => window.__vtEmit('deep-link', 'elsewhere'));
        await settle(page);
        assert.deepEqual(await activeNavItem(page), ['ダッシュボード|page']);
        await page.evaluate(() => window.__vtEmit('deep-link', 'settings'));
        await waitText(page, '.shell-content h1', '設定');
        assert.deepEqual(await activeNavItem(page), ['設定|page']);
        // Already there: the screen and its unsaved edits stay.
        await page.click('#settings-tab-conditions');
        await page.fill('.field:has-text("待機時間（分）") input', '7');
        await page.evaluate(() => window.__vtEmit('deep-link', 'settings'));
        await settle(page);
        assert.equal(await page.inputValue('.field:has-text("待機時間（分）") input'), '7');
        assert.equal(backend.callsOf('load_settings').length, 2);
    });

    test('unsaved settings ask before leaving; the sidebar keeps 設定 until the user decides', async () => {
        const {page, backend} = await session.open();
        await page.click('.nav-item:has-text("設定")');
        await page.click('#settings-tab-conditions');
        await page.fill('.field:has-text("待機時間（分）") input', '7');
        await page.click('.nav-item:has-text("ダッシュボード")');
        const dialog = page.locator('dialog.leave-guard');
        await waitText(page, 'dialog.leave-guard .consent-dialog__title', '保存していない変更があります');
        assert.deepEqual(await dialog.locator('.leave-guard__tabs li').allTextContents(), ['要約の条件']);
        assert.equal(await page.evaluate(() => document.activeElement.textContent), 'キャンセル');
        assert.deepEqual(await activeNavItem(page), ['設定|page']);

        await page.keyboard.press('Escape');
        assert.equal(await dialog.count(), 0);
        await waitText(page, '.shell-content h1', '設定');

        await page.click('.nav-item:has-text("ダッシュボード")');
        await dialog.locator('button:has-text("破棄して移動")').click();
        await waitText(page, '.shell-content h1', 'ダッシュボード');
        assert.equal(await dialog.count(), 0);
        assert.equal(backend.callsOf('save_settings').length, 0);
    });

    test('"保存して移動" saves both ways and then leaves; a refused save keeps the screen', async () => {
        const {page, backend} = await session.open({handlers: {save_settings: reject('設定値が不正です: 待機時間は1分以上を指定してください')}});
        await page.click('.nav-item:has-text("設定")');
        await page.click('#settings-tab-conditions');
        await page.fill('.field:has-text("待機時間（分）") input', '9');
        await page.click('.nav-item:has-text("ダッシュボード")');
        await page.click('dialog.leave-guard button:has-text("保存して移動")');
        await waitText(page, '.settings-actions .result', '保存に失敗しました: 設定値が不正です: 待機時間は1分以上を指定してください');
        assert.equal(await page.locator('dialog').count(), 0);
        assert.deepEqual(await activeNavItem(page), ['設定|page']);
        assert.equal(backend.callsOf('update_schedule').length, 0);

        backend.on('save_settings', null);
        await page.click('.nav-item:has-text("ダッシュボード")');
        await page.click('dialog.leave-guard button:has-text("保存して移動")');
        await waitText(page, '.shell-content h1', 'ダッシュボード');
        assert.equal(backend.callsOf('save_settings').at(-1).settings.wait_minutes, 9);
        assert.deepEqual(backend.callsOf('update_schedule').at(-1), {schedule: {enabled: false, time: null}});
    });
});

describe('the window\'s close button', () => {
    // The program asks the page as the user presses the close button; the page's window.close() is
    // counted instead of closing the test's page.
    const requestClose = (page) => page.evaluate(() => {
        window.__closes = window.__closes || 0;
        window.close = () => {
            window.__closes += 1;
        };
        return globalThis.__vellumtrackCloseRequested();
    });
    const closes = (page) => page.evaluate(() => window.__closes);

    test('nothing unsaved lets the window close at once; unsaved settings ask as leaving does', async () => {
        const {page, backend} = await session.open({handlers: {save_settings: reject('設定値が不正です')}});
        assert.equal(await requestClose(page), false);
        await page.click('.nav-item:has-text("設定")');
        await waitText(page, '.shell-content h1', '設定');
        assert.equal(await requestClose(page), false);
        assert.equal(await page.locator('dialog').count(), 0);

        await page.click('#settings-tab-conditions');
        await page.fill('.field:has-text("待機時間（分）") input', '7');
        assert.equal(await requestClose(page), true);
        const dialog = page.locator('dialog.leave-guard');
        await waitText(page, 'dialog.leave-guard .consent-dialog__lead', 'ウィンドウを閉じると、次のタブの未保存の変更は失われます。');
        assert.deepEqual(await dialog.locator('.consent-dialog__actions button').allTextContents(),
                         ['キャンセル', '破棄して閉じる', '保存して閉じる']);
        assert.deepEqual(await dialog.locator('.leave-guard__tabs li').allTextContents(), ['要約の条件']);
        // A second press while the question is open asks nothing more.
        assert.equal(await requestClose(page), true);
        assert.equal(await dialog.count(), 1);
        await dialog.locator('button:has-text("キャンセル")').click();
        assert.equal(await closes(page), 0);

        await requestClose(page);
        await dialog.locator('button:has-text("保存して閉じる")').click();
        await waitText(page, '.settings-actions .result', '保存に失敗しました: 設定値が不正です');
        assert.equal(await closes(page), 0);

        backend.on('save_settings', null);
        await requestClose(page);
        await dialog.locator('button:has-text("保存して閉じる")').click();
        await page.waitForFunction(() => window.__closes === 1);
        assert.equal(backend.callsOf('save_settings').at(-1).settings.wait_minutes, 7);

        await page.fill('.field:has-text("待機時間（分）") input', '8');
        await requestClose(page);
        await dialog.locator('button:has-text("破棄して閉じる")').click();
        await page.waitForFunction(() => window.__closes === 2);
        assert.equal(backend.callsOf('save_settings').length, 2);
    });
});

describe('shared helpers', () => {
    test('template labels are normalised as the HiNotes automation does', async () => {
        const {page} = await session.open();
        const cases = await page.evaluate(async () => {
            const m = await import('/assets/lib/template-label.js');
            return [
                '🗒️ 通常会議 デフォルト',
                '最後に使用  週次チームミーティング',
                '心理療法メモ (ベータ版)',
                '👩‍💻🗒️',
            ].map((text) => m.normalizeTemplateLabel(text));
        });
        assert.deepEqual(cases, ['通常会議', '週次チームミーティング', '心理療法メモ (ベータ版)', '']);
    });

    test('an unknown engine falls back to the OpenAI profile', async () => {
        const {page} = await session.open();
        const keys = await page.evaluate(async () => {
            const m = await import('/assets/lib/catalogues.js');
            return ['', 'other', 'openai_api', 'codex_cli', undefined].map((value) => m.engineProfile(value).modelKey);
        });
        assert.deepEqual(keys, ['openai_model', 'openai_model', 'openai_model', 'codex_model', 'openai_model']);
    });

    test('a rejection is shown as the text the back end gave', async () => {
        const {page} = await session.open();
        const texts = await page.evaluate(async () => {
            const m = await import('/assets/lib/backend.js');
            const outcomes = [];
            for (const name of ['load_settings', 'no_such_command']) {
                outcomes.push(await m.invokeCommand(name).then(() => 'resolved', (error) => m.errorText(error)));
            }
            return outcomes;
        });
        assert.deepEqual(texts, ['resolved', 'Command no_such_command not found']);
    });
});
