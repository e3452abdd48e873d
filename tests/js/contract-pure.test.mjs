// The contract's pure helpers, run in Node without a page.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import {contractSource} from './support/harness.mjs';

function loadContract() {
    const sandbox = {};
    vm.runInNewContext(contractSource, sandbox);
    return sandbox.__VELLUMTRACK_HINOTES_CONTRACT__;
}

const contract = loadContract();

test('publishes its members in the agreed order', () => {
    assert.deepEqual(Object.keys(contract), [
        'UiMismatchError', 'ForbiddenActionError', 'FORBIDDEN_ACTION_LABELS', 'EXPORT_CHECKBOX_LABELS',
        'assertActionAllowed', 'extractNoteId', 'detectSummaryState', 'detectGenerationComplete',
        'normalizeTemplateLabel', 'normalizeModelLabel', 'findChoiceButton', 'resolveComboboxByLabel',
        'findComboboxOption', 'resolveExportControls', 'resolveMoreMenuButton', 'resolveNoteListRows',
        'clickNoteListRow', 'resolveNoteListRowByDateTime', 'clickNoteListRowByDateTime',
        'clickNoteListRowByDateTimeOrScroll', 'scrollNoteListToEnd', 'keepNoteListAtEnd', 'clickTemplateChoice',
        'readTemplateButtonLabels',
        'openCombobox', 'clickComboboxOption', 'clickGenerateButton', 'clickExportCheckboxLabel',
        'clickExportCheckboxInput', 'clickTxtRadioIfNeeded', 'clickExportConfirmButton',
        'clickExportCancelButton', 'clickMoreMenuButton', 'clickExportMenuItem', 'detectPhase',
        'runContractProbe', 'probeNoteDetail', 'probeGenerationComplete', 'OPERATION_NAMES', 'callOperation',
    ]);
    // The names the driver calls; each is a case of contract-dom's or contract-site's table.
    assert.deepEqual([...contract.OPERATION_NAMES], [
        'ready', 'readPhase', 'readNoteListShown', 'readSummaryStateReason', 'probeNoteDetail', 'probeGenerationComplete',
        'navigateTo', 'watchSite', 'readNoteListLabels', 'readNoteListAndKeepAtEnd', 'clickNoteListRow',
        'clickNoteListRowByDateTimeOrScroll', 'readTemplateLabels', 'clickTemplateChoice', 'openLanguageChoice',
        'chooseLanguage', 'openModelChoice', 'chooseModel', 'clickGenerateButton', 'clickMoreMenuButton',
        'clickExportMenuItem', 'isSummaryCheckboxDisabled', 'clickExportCancelButton', 'readExportLabelsToClick',
        'clickExportCheckboxLabel', 'clickExportCheckboxInput', 'readExportCheckboxStates', 'clickTxtRadioIfNeeded',
        'clickExportConfirmButton',
    ]);
    assert.deepEqual([...contract.FORBIDDEN_ACTION_LABELS], ['削除', 'デバイスを接続']);
    assert.deepEqual([...contract.EXPORT_CHECKBOX_LABELS],
                     ['文字起こし', 'タイムスタンプを含める', '話者名を含める', '要約']);
});

test('the denylist cannot be altered by later page scripts', () => {
    assert.throws(() => contract.FORBIDDEN_ACTION_LABELS.pop());
    assert.throws(() => {
        contract.assertActionAllowed = () => {};
    });
    assert.throws(() => contract.assertActionAllowed('削除'), {name: 'ForbiddenActionError'});
});

test('running the script again replaces the published object', () => {
    const sandbox = {__VELLUMTRACK_HINOTES_CONTRACT__: {stale: true}};
    vm.runInNewContext(contractSource, sandbox);
    assert.equal(sandbox.__VELLUMTRACK_HINOTES_CONTRACT__.stale, undefined);
    assert.equal(typeof sandbox.__VELLUMTRACK_HINOTES_CONTRACT__.detectPhase, 'function');
});

test('assertActionAllowed refuses the two forbidden labels after folding white space', () => {
    const cases = [
        ['削除', '"削除"'],
        ['  削除\u3000', '"削除"'],
        ['\nデバイスを接続 ', '"デバイスを接続"'],
    ];
    for (const [label, quoted] of cases) {
        assert.throws(() => contract.assertActionAllowed(label), (e) => {
            assert.equal(e.name, 'ForbiddenActionError');
            assert.ok(e instanceof contract.ForbiddenActionError);
            assert.equal(e.message, `refusing to automate forbidden action: ${quoted}`);
            return true;
        }, label);
    }
    for (const label of ['削除する', 'デバイス を接続', 'エクスポート', '', 'その他メニュー']) {
        assert.equal(contract.assertActionAllowed(label), undefined, label);
    }
});

test('the error classes carry their names', () => {
    const mismatch = new contract.UiMismatchError('m');
    assert.equal(mismatch.name, 'UiMismatchError');
    assert.equal(mismatch.message, 'm');
    assert.equal(new contract.ForbiddenActionError('f').name, 'ForbiddenActionError');
});

test('extractNoteId reads the id after /note/', () => {
    const cases = [
        ['https://hinotes.example/note/n_123', 'n_123'],
        ['https://hinotes.example/note/n_123?tab=x', 'n_123'],
        ['https://hinotes.example/note/n_123abc', 'n_123'],
        ['https://hinotes.example/login?next=/note/n_77', 'n_77'],
        ['https://hinotes.example/note/', null],
        ['https://hinotes.example/note', null],
        ['https://hinotes.example/note/x_1', null],
        ['https://hinotes.example/notes/n_1', null],
        ['https://hinotes.example/home', null],
        [null, null],
    ];
    for (const [url, id] of cases) {
        assert.equal(contract.extractNoteId(url), id, String(url));
    }
});

test('normalizeTemplateLabel strips emoji and badges and folds white space', () => {
    const cases = [
        ['🗒️ 通常会議 デフォルト', '通常会議'],
        ['🗒️  通常会議デフォルト', '通常会議'],
        ['👩‍💻 1on1   ミーティング 最後に使用', '1on1 ミーティング'],
        ['講義 (ベータ版)', '講義 (ベータ版)'],
        ['\u3000営業商談\n', '営業商談'],
        ['デフォルト', ''],
    ];
    for (const [label, name] of cases) {
        assert.equal(contract.normalizeTemplateLabel(label), name, label);
    }
});

test('normalizeModelLabel compares model names without the beta badge', () => {
    const cases = [
        ['Gemini 3.1 ProBETA', 'gemini 3.1 pro'],
        ['Gemini 3.1 Pro', 'gemini 3.1 pro'],
        ['  Gemini   3.1 Pro  beta ', 'gemini 3.1 pro'],
        ['GPT-5', 'gpt-5'],
        ['Beta Model', 'beta model'],
    ];
    for (const [label, name] of cases) {
        assert.equal(contract.normalizeModelLabel(label), name, label);
    }
});

test('an operation runs only by a name of the table, whatever its arguments', () => {
    for (const args of [{}, undefined, null, [], 'ready', 7, {extra: true}]) {
        assert.equal(contract.callOperation(null, 'ready', args), true, JSON.stringify(args));
    }
    const refused = [
        ['nope', '"nope"'],
        ['constructor', '"constructor"'],
        ['__proto__', '"__proto__"'],
        ['toString', '"toString"'],
        ['hasOwnProperty', '"hasOwnProperty"'],
        ['ready ', '"ready "'],
        ['', '""'],
        ['"); alert(1); //', '"\\"); alert(1); //"'],
        [42, '"42"'],
        [null, '"null"'],
    ];
    for (const [name, quoted] of refused) {
        assert.throws(() => contract.callOperation(null, name, {}), (e) => {
            assert.equal(e.message, `unknown operation: ${quoted}`);
            return true;
        }, String(name));
    }
});
