// The one place that knows how the HiNotes pages look. Injected at the start of every page load of
// the HiNotes window, just after template-label.js, whose normaliser it publishes as its own.
// Classic script, no module syntax.
// Every function takes the document (and the address where needed) and resolves afresh: the page
// may have redrawn anything since the last call, so nothing is cached between calls.
(function (global) {
    'use strict';

    class UiMismatchError extends Error {
        constructor(message) {
            super(message);
            this.name = 'UiMismatchError';
        }
    }

    class ForbiddenActionError extends Error {
        constructor(message) {
            super(message);
            this.name = 'ForbiddenActionError';
        }
    }

    // Frozen so that nothing running later in the page can shorten the denylist.
    const FORBIDDEN_ACTION_LABELS = Object.freeze(['削除', 'デバイスを接続']);
    const EXPORT_CHECKBOX_LABELS = Object.freeze([
        '文字起こし',
        'タイムスタンプを含める',
        '話者名を含める',
        '要約',
    ]);

    const NOTE_CONTENT_SELECTOR = '#note-content-area';
    const STREAM_AUDIO_SELECTOR = 'audio[src*="/v2/note/audio/stream?noteId="]';
    // The pages the window can show, as detectPhase names them. The native side declares the same
    // texts in hinotes_protocol.hpp; a test holds the two lists to each other.
    const PHASE = Object.freeze({
        login: 'login',
        home: 'home',
        noteList: 'note-list',
        noteUnsummarized: 'note-unsummarized',
        noteGenerating: 'note-generating',
        noteSummarized: 'note-summarized',
        noteUiMismatch: 'note-ui-mismatch',
        exportDialog: 'export-dialog',
        unknown: 'unknown',
    });
    const NOTE_PHASES = [
        PHASE.noteUnsummarized,
        PHASE.noteGenerating,
        PHASE.noteSummarized,
        PHASE.noteUiMismatch,
        PHASE.exportDialog,
    ];

    const RECORDING_FILE_NAME_PATTERN = /\.hda$/i;
    // What the note list shows in place of rows when the account has no note.
    const NOTE_LIST_EMPTY_TEXTS = Object.freeze(['ノートはまだありません']);
    const LIST_DATETIME_PATTERN = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}$/;

    const SUMMARY_GENERATE_BUTTON_LABELS = ['今すぐ生成', '文字起こしと要約を生成'];
    const SUMMARY_MODE_BUTTON_LABELS = ['文字起こしと要約', '文字起こしのみ'];
    const PLAYBACK_SPEED_LABEL_PATTERN = /^\d+(\.\d+)?x$/;
    const NON_TEMPLATE_BUTTON_LABELS = ['今すぐ生成', '生成中...']
        .concat(SUMMARY_GENERATE_BUTTON_LABELS)
        .concat(SUMMARY_MODE_BUTTON_LABELS);

    const MORE_MENU_PATH_PREFIX = 'M12 8c1.1 0 2-.9 2-2';
    const DEFAULT_TEMPLATE_NAME = '通常会議';

    // ---- shared helpers -------------------------------------------------------------------

    function toArray(nodes) {
        return Array.prototype.slice.call(nodes || []);
    }

    function only(nodes, what) {
        const arr = toArray(nodes);
        if (arr.length !== 1) {
            throw new UiMismatchError(`expected exactly one ${what}, found ${arr.length}`);
        }
        return arr[0];
    }

    function foldText(text) {
        return String(text == null ? '' : text)
            .replace(/\s+/g, ' ')
            .trim();
    }

    function visibleText(el) {
        return foldText(el ? el.textContent : '');
    }

    function elementsByText(root, selector, text) {
        return toArray(root.querySelectorAll(selector)).filter((el) => visibleText(el) === text);
    }

    function isRendered(el) {
        return el.getClientRects().length > 0;
    }

    function domPath(el, depth) {
        const limit = depth === undefined ? 5 : depth;
        const steps = [];
        let cur = el;
        while (cur && cur.nodeType === 1 && cur.tagName !== 'BODY' && steps.length < limit) {
            let step = cur.tagName.toLowerCase();
            if (cur.id) {
                step += '#' + cur.id;
            }
            const cls = cur.getAttribute('class');
            if (cls !== null && cls.trim() !== '') {
                step += '.' + cls.trim().split(/\s+/)[0];
            }
            steps.unshift(step);
            cur = cur.parentElement;
        }
        return steps.join(' > ');
    }

    function isInsideNoteContent(el) {
        return el.closest(NOTE_CONTENT_SELECTOR) !== null;
    }

    // Each element's ancestors are marked once, so that a long list costs no more than its rows.
    function innermost(elements) {
        const candidates = new Set(elements);
        const outer = new Set();
        for (const el of elements) {
            for (let up = el.parentElement; up && !outer.has(up); up = up.parentElement) {
                if (candidates.has(up)) {
                    outer.add(up);
                }
            }
        }
        return elements.filter((el) => !outer.has(el));
    }

    function bodyElements(doc) {
        return doc.body ? toArray(doc.body.querySelectorAll('*')) : [];
    }

    // Some controls react to pointer or mouse presses and not to a bare click event, so a real
    // press sequence goes first; click() last keeps the element's own activation behaviour.
    function simulateClick(el) {
        const rect = el.getBoundingClientRect();
        const point = {x: rect.left + rect.width / 2, y: rect.top + rect.height / 2};
        const view = (el.ownerDocument && el.ownerDocument.defaultView) || global;
        const PointerCtor = typeof view.PointerEvent === 'function' ? view.PointerEvent : null;
        const MouseCtor = view.MouseEvent;
        const fire = (type, buttons, pointer) => {
            const init = {
                bubbles: true,
                cancelable: true,
                composed: true,
                button: 0,
                buttons: buttons,
                clientX: point.x,
                clientY: point.y,
            };
            let event;
            if (pointer && PointerCtor) {
                init.pointerId = 1;
                init.pointerType = 'mouse';
                init.isPrimary = true;
                event = new PointerCtor(type, init);
            } else {
                event = new MouseCtor(type, init);
            }
            el.dispatchEvent(event);
        };
        fire('pointerdown', 1, true);
        fire('mousedown', 1, false);
        fire('pointerup', 0, true);
        fire('mouseup', 0, false);
        el.click();
    }

    // Throws ForbiddenActionError when `label`, folded, names an action the automation must never
    // take; every click goes through here first.
    function assertActionAllowed(label) {
        const folded = foldText(label);
        if (FORBIDDEN_ACTION_LABELS.indexOf(folded) !== -1) {
            throw new ForbiddenActionError(`refusing to automate forbidden action: "${folded}"`);
        }
    }

    function clickAllowed(el, label) {
        assertActionAllowed(label);
        simulateClick(el);
    }

    // ---- note list ------------------------------------------------------------------------

    // The note id of a note's address (/note/n_…), or null for any other address.
    function extractNoteId(url) {
        const match = /\/note\/(n_\d+)/.exec(String(url == null ? '' : url));
        return match ? match[1] : null;
    }

    // The list's rows as {element, label}: the innermost elements outside the open note whose
    // text is a recording's file name.
    function resolveNoteListRows(doc) {
        const candidates = bodyElements(doc).filter(
            (el) => RECORDING_FILE_NAME_PATTERN.test(visibleText(el)) && !isInsideNoteContent(el));
        return innermost(candidates).map((el) => ({element: el, label: visibleText(el)}));
    }

    // Opens the one row labelled `label`; none or several is a UI mismatch. `position`, when
    // given, picks one of the rows that share the label, in list order: a recording uploaded
    // again beside its old note shows the same file name twice.
    function clickNoteListRow(doc, label, position) {
        const matching = resolveNoteListRows(doc).filter((row) => row.label === label);
        const elements = matching.map((row) => row.element);
        const picked = Number.isInteger(position) ?
            only(elements.slice(position, position + 1), `note-list row "${label}" #${position + 1}`) :
            only(elements, `note-list row "${label}"`);
        clickAllowed(picked, label);
    }

    function resolveNoteListRowCandidatesByDateTime(doc, dateTimeText) {
        const wanted = String(dateTimeText);
        const candidates = bodyElements(doc).filter(
            (el) => visibleText(el).indexOf(wanted) !== -1 && !isInsideNoteContent(el));
        return innermost(candidates);
    }

    function resolveNoteListDateTimeElements(doc) {
        return bodyElements(doc).filter(
            (el) => el.children.length === 0 && LIST_DATETIME_PATTERN.test(visibleText(el)) &&
                !isInsideNoteContent(el));
    }

    // What the page shows of HiNotes itself: "rows" (the list with its rows), "empty" (the list's
    // own empty marker), "sign-in" (the sign-in form), or null: a page at HiNotes' address that
    // shows none of them is HiNotes not answering, whatever its address says.
    function noteListShown(doc) {
        if (doc.querySelector('input[type="password"]')) {
            return 'sign-in';
        }
        if (resolveNoteListRows(doc).length > 0 || resolveNoteListDateTimeElements(doc).length > 0) {
            return 'rows';
        }
        const marker = bodyElements(doc).some(
            (el) => el.children.length === 0 && NOTE_LIST_EMPTY_TEXTS.indexOf(visibleText(el)) !== -1 &&
                !isInsideNoteContent(el));
        return marker ? 'empty' : null;
    }

    function findNoteListScrollContainer(doc, entries) {
        const anchor = (entries || resolveNoteListDateTimeElements(doc))[0];
        const view = doc.defaultView;
        if (!anchor || !view) {
            return null;
        }
        for (let el = anchor.parentElement; el && el !== doc.body; el = el.parentElement) {
            const overflowY = view.getComputedStyle(el).overflowY;
            if ((overflowY === 'auto' || overflowY === 'scroll') &&
                el.scrollHeight > el.clientHeight) {
                return el;
            }
        }
        return null;
    }

    // The one row showing the recording time `dateTimeText`, for notes listed without a file name.
    function resolveNoteListRowByDateTime(doc, dateTimeText) {
        return only(
            resolveNoteListRowCandidatesByDateTime(doc, dateTimeText),
            `note-list row datetime "${dateTimeText}"`);
    }

    // Opens the one row showing the recording time `dateTimeText`.
    function clickNoteListRowByDateTime(doc, dateTimeText) {
        const el = resolveNoteListRowByDateTime(doc, dateTimeText);
        clickAllowed(el, visibleText(el));
    }

    // HiNotes draws only the newest rows and adds older ones as the list scrolls, so a row that is
    // not drawn yet is not a mismatch: the caller calls again until a click or the list's bottom.
    function clickNoteListRowByDateTimeOrScroll(doc, dateTimeText) {
        const candidates = resolveNoteListRowCandidatesByDateTime(doc, dateTimeText);
        const rows = resolveNoteListDateTimeElements(doc).length;
        if (candidates.length > 1) {
            throw new UiMismatchError(
                `expected exactly one note-list row datetime "${dateTimeText}", found ${candidates.length}`);
        }
        if (candidates.length === 1) {
            const candidate = candidates[0];
            assertActionAllowed(visibleText(candidate));
            simulateClick(candidate.closest('[draggable="true"]') || candidate);
            return {clicked: true, rows: rows, scrolled: false, atBottom: false};
        }
        const end = scrollNoteListToEnd(doc);
        return {clicked: false, rows: rows, scrolled: end.scrolled, atBottom: end.atBottom};
    }

    // Scrolls the note list once to its end, so that HiNotes draws older rows. `atBottom`: the
    // list was at its end already and did not move; `entries`: the notes drawn, rows or not.
    // Without a scrolling list nothing happens.
    function scrollNoteListToEnd(doc) {
        const entries = resolveNoteListDateTimeElements(doc);
        const container = findNoteListScrollContainer(doc, entries);
        if (!container) {
            return {scrolled: false, atBottom: false, entries: entries.length};
        }
        const before = container.scrollTop;
        container.scrollTop = container.scrollHeight;
        container.dispatchEvent(new doc.defaultView.Event('scroll', {bubbles: true}));
        const atBottom = container.scrollTop === before &&
            before + container.clientHeight >= container.scrollHeight - 1;
        return {scrolled: true, atBottom: atBottom, entries: entries.length};
    }

    // One timer per page keeps the list at its end; each call extends its time. The container is
    // found once, so that a long list costs the page no more than its scrolling while HiNotes
    // loads older rows.
    const keeping = {until: 0, timer: null, container: null};

    // Keeps the list scrolled to its end for `ms` from now, so that the page goes on loading its
    // next entries between two looks; a second call only moves the end of the time.
    function keepNoteListAtEnd(doc, ms) {
        const view = doc.defaultView;
        keeping.until = Date.now() + ms;
        if (keeping.timer !== null || !view) {
            return;
        }
        const tick = () => {
            if (!keeping.container || !keeping.container.isConnected) {
                keeping.container = findNoteListScrollContainer(doc);
            }
            if (Date.now() >= keeping.until || !keeping.container) {
                keeping.timer = null;
                return;
            }
            keeping.container.scrollTop = keeping.container.scrollHeight;
            keeping.container.dispatchEvent(new view.Event('scroll', {bubbles: true}));
            keeping.timer = view.setTimeout(tick, 20);
        };
        keeping.timer = view.setTimeout(tick, 20);
    }

    // ---- note detail and summary generation -----------------------------------------------

    function customizeHeadings(doc) {
        return elementsByText(doc, 'h2', '要約をカスタマイズ');
    }

    function summaryGenerateButtons(doc) {
        return toArray(doc.querySelectorAll('button'))
            .filter((el) => SUMMARY_GENERATE_BUTTON_LABELS.indexOf(visibleText(el)) !== -1);
    }

    function transcriptHeadings(doc) {
        return elementsByText(doc, 'h2', '文字起こし');
    }

    function hasStreamAudio(doc) {
        return doc.querySelector(STREAM_AUDIO_SELECTOR) !== null;
    }

    function noteContentHeadingCount(doc) {
        const pane = doc.querySelector(NOTE_CONTENT_SELECTOR);
        return pane ? pane.querySelectorAll('h2').length : 0;
    }

    function hasSummaryModeChooser(doc) {
        return SUMMARY_MODE_BUTTON_LABELS.every(
            (label) => elementsByText(doc, 'button', label).length === 1);
    }

    function hasSummaryOutput(doc) {
        return transcriptHeadings(doc).length > 0 || noteContentHeadingCount(doc) > 0;
    }

    function shorten(text, n) {
        return text.length > n ? text.slice(0, n) + '…' : text;
    }

    function quotedList(elements, limit, width) {
        return elements.slice(0, limit)
            .map((el) => `"${shorten(visibleText(el), width)}"`)
            .join(',');
    }

    function describeNoteScreen(doc) {
        const h1s = toArray(doc.querySelectorAll('h1'));
        const h2s = toArray(doc.querySelectorAll('h2'));
        const audios = doc.querySelectorAll('audio').length;
        const streams = doc.querySelectorAll(STREAM_AUDIO_SELECTOR).length;
        const buttons = doc.querySelectorAll('button').length;
        const pane = doc.querySelector(NOTE_CONTENT_SELECTOR);
        const paneButtons = pane ?
            toArray(pane.querySelectorAll('button')).filter((el) => visibleText(el) !== '') :
            [];
        return `h1=[${quotedList(h1s, 3, 24)}], ` + `h2=[${quotedList(h2s, 6, 16)}], ` +
            `audio=${audios}(stream=${streams}), ` +
            `buttons=${buttons}[${quotedList(paneButtons, 8, 12)}], ` +
            `contentArea=${pane !== null}, ` + `body="${shorten(visibleText(doc.body), 120)}"`;
    }

    // Whether the open note's summary is generated: no generate button left, and the transcript
    // and the player shown.
    function detectGenerationComplete(doc) {
        return summaryGenerateButtons(doc).length === 0 && transcriptHeadings(doc).length > 0 &&
            hasStreamAudio(doc);
    }

    // The rules that prove a finished summary come before the loose test for "生成中"; a summarised
    // note must never read as unsummarised, since generating again spends the user's allowance.
    function detectSummaryState(doc) {
        try {
            const customize = customizeHeadings(doc);
            const generate = summaryGenerateButtons(doc);
            const transcript = transcriptHeadings(doc).length > 0;
            const audio = hasStreamAudio(doc);
            if (generate.length === 1 && customize.length === 1) {
                return {state: 'unsummarized'};
            }
            if (generate.length === 1 && customize.length === 0 && hasSummaryModeChooser(doc) &&
                !hasSummaryOutput(doc)) {
                return {state: 'unsummarized'};
            }
            if (detectGenerationComplete(doc)) {
                return {state: 'summarized'};
            }
            if (customize.length === 0 && transcript && audio) {
                return {state: 'summarized'};
            }
            const bodyText = doc.body ? doc.body.textContent || '' : '';
            if (bodyText.indexOf('生成中') !== -1) {
                return {state: 'generating'};
            }
            if (customize.length === 0 && audio && noteContentHeadingCount(doc) > 0) {
                return {state: 'summarized'};
            }
            return {
                state: 'ui-mismatch',
                reason: `unexpected note screen: customize=${customize.length}, ` +
                    `generate=${generate.length}, ${describeNoteScreen(doc)}`,
            };
        } catch (e) {
            return {state: 'ui-mismatch', reason: errorText(e)};
        }
    }

    // template-label.js, run just before this script, shared with the main window's page.
    const TEMPLATE_LABEL = global.__VELLUMTRACK_TEMPLATE_LABEL__;
    if (!TEMPLATE_LABEL || typeof TEMPLATE_LABEL.normalizeTemplateLabel !== 'function') {
        throw new Error('template-label.js が __VELLUMTRACK_TEMPLATE_LABEL__ を公開していません');
    }
    const normalizeTemplateLabel = TEMPLATE_LABEL.normalizeTemplateLabel;

    // A model's label compared as the user saved it: folded, lower case, without a trailing "beta".
    function normalizeModelLabel(text) {
        return foldText(text).toLowerCase().replace(/\s*beta$/, '').trim();
    }

    function normalizerOrFold(normalize) {
        return typeof normalize === 'function' ? normalize : foldText;
    }

    // An empty wanted name would match every icon-only button or option; it matches nothing.
    function matchByNormalizedText(elements, savedName, normalize) {
        const norm = normalizerOrFold(normalize);
        const wanted = norm(String(savedName == null ? '' : savedName));
        if (wanted === '') {
            return [];
        }
        return elements.filter((el) => norm(visibleText(el)) === wanted);
    }

    // The one button whose normalised text is `savedName`, or null; several is a UI mismatch.
    function findChoiceButton(root, savedName, normalize) {
        const matches =
            matchByNormalizedText(toArray(root.querySelectorAll('button')), savedName, normalize);
        if (matches.length === 0) {
            return null;
        }
        if (matches.length > 1) {
            throw new UiMismatchError(
                `template/model "${savedName}" matched ${matches.length} buttons`);
        }
        return matches[0];
    }

    // The combobox under the one label `labelText`, and whether its list is open.
    function resolveComboboxByLabel(doc, labelText) {
        const label = only(elementsByText(doc, 'label', labelText), `combobox label "${labelText}"`);
        const parent = label.parentElement;
        if (!parent) {
            throw new UiMismatchError(`combobox label "${labelText}" has no parent`);
        }
        const combobox = only(
            parent.querySelectorAll('[role="combobox"]'), `combobox under label "${labelText}"`);
        return {combobox: combobox, expanded: combobox.getAttribute('aria-expanded') === 'true'};
    }

    // The one open list option whose normalised text is `savedName`, or null; several is a UI
    // mismatch.
    function findComboboxOption(root, savedName, normalize) {
        const options = toArray(root.querySelectorAll('[role="listbox"] [role="option"]'));
        const matches = matchByNormalizedText(options, savedName, normalize);
        if (matches.length === 0) {
            return null;
        }
        if (matches.length > 1) {
            throw new UiMismatchError(
                `option "${savedName}" matched ${matches.length} listbox options`);
        }
        return matches[0];
    }

    // Chooses the template saved as `savedName` among the note's template buttons.
    function clickTemplateChoice(doc, savedName) {
        const button = findChoiceButton(doc, savedName, normalizeTemplateLabel);
        if (!button) {
            throw new UiMismatchError(`template "${savedName}" has no matching button`);
        }
        clickAllowed(button, visibleText(button));
    }

    // The template names the open note offers, normalised: its pane's buttons less the ones that
    // are no template (playback speeds, forbidden actions and the page's other buttons).
    function readTemplateButtonLabels(doc) {
        const pane = doc.querySelector(NOTE_CONTENT_SELECTOR);
        if (!pane) {
            return [];
        }
        return toArray(pane.querySelectorAll('button'))
            .map((el) => normalizeTemplateLabel(visibleText(el)))
            .filter(
                (name) => name !== '' && NON_TEMPLATE_BUTTON_LABELS.indexOf(name) === -1 &&
                    FORBIDDEN_ACTION_LABELS.indexOf(name) === -1 &&
                    !PLAYBACK_SPEED_LABEL_PATTERN.test(name));
    }

    // Opens the combobox labelled `labelText` unless it is open already.
    function openCombobox(doc, labelText) {
        const handle = resolveComboboxByLabel(doc, labelText);
        if (!handle.expanded) {
            clickAllowed(handle.combobox, labelText);
        }
        return handle;
    }

    // Picks the open list's option that reads `savedName` once normalised.
    function clickComboboxOption(doc, savedName, normalize) {
        const option = findComboboxOption(doc, savedName, normalize);
        if (!option) {
            throw new UiMismatchError(`option "${savedName}" has no matching listbox option`);
        }
        clickAllowed(option, visibleText(option));
    }

    // Starts the summary's generation with the note's one generate button.
    function clickGenerateButton(doc) {
        const button = only(summaryGenerateButtons(doc), 'generate button');
        clickAllowed(button, visibleText(button));
    }

    // ---- export dialog --------------------------------------------------------------------

    function resolveExportCheckbox(doc, text) {
        const label = only(elementsByText(doc, 'label', text), `export checkbox label "${text}"`);
        const input =
            only(label.querySelectorAll('input[type="checkbox"]'), `checkbox under label "${text}"`);
        return {label: label, input: input, checked: input.checked};
    }

    // The export dialog's controls: each content check box (and those still to tick), the TXT
    // format and the confirm button; any of them missing is a UI mismatch.
    function resolveExportControls(doc) {
        const checkboxes = {};
        const labelsToClick = [];
        EXPORT_CHECKBOX_LABELS.forEach((text) => {
            const box = resolveExportCheckbox(doc, text);
            checkboxes[text] = box;
            if (!box.input.checked) {
                labelsToClick.push({text: text, label: box.label});
            }
        });
        const txtInput = only(doc.querySelectorAll('input[type="radio"][value="TXT"]'), 'TXT radio');
        const confirmButton =
            only(elementsByText(doc, 'button', 'エクスポート'), 'export confirm button');
        return {
            checkboxes: checkboxes,
            labelsToClick: labelsToClick,
            txt: {input: txtInput, checked: txtInput.checked, disabled: txtInput.disabled},
            confirmButton: confirmButton,
        };
    }

    function isExportDialogOpen(doc) {
        return elementsByText(doc, 'label', '要約').length > 0 &&
            elementsByText(doc, 'label', '文字起こし').length > 0 &&
            doc.querySelector('input[type="radio"][value="TXT"]') !== null;
    }

    // The note's "more" menu button, which has no name: the fourth child of the player's action
    // bar, known by its icon's path.
    function resolveMoreMenuButton(doc) {
        const audio = only(doc.querySelectorAll(STREAM_AUDIO_SELECTOR), 'stream audio (bottom player)');
        const actionBar = audio.parentElement ? audio.parentElement.parentElement : null;
        if (!actionBar) {
            throw new UiMismatchError('stream audio has no action-bar ancestor');
        }
        if (actionBar.children.length !== 4) {
            throw new UiMismatchError(
                `action bar has ${actionBar.children.length} children, expected 4`);
        }
        const button = only(
            actionBar.children[3].querySelectorAll('button'), 'more-menu button in 4th action-bar child');
        only(button.querySelectorAll('svg[viewBox="0 0 24 24"]'), 'more-menu svg');
        const path = only(button.querySelectorAll('path'), 'more-menu icon path');
        if ((path.getAttribute('d') || '').indexOf(MORE_MENU_PATH_PREFIX) !== 0) {
            throw new UiMismatchError('more-menu icon path does not match expected prefix');
        }
        return button;
    }

    // Opens the note's "more" menu.
    function clickMoreMenuButton(doc) {
        // The button has no accessible name; the denylist still sees a label for it.
        clickAllowed(resolveMoreMenuButton(doc), 'その他メニュー');
    }

    // Chooses the export item of the open menu.
    function clickExportMenuItem(doc) {
        const item = only(elementsByText(doc, '[role="menuitem"]', 'エクスポート'), 'export menuitem');
        clickAllowed(item, visibleText(item));
    }

    function knownExportCheckboxLabel(text) {
        if (EXPORT_CHECKBOX_LABELS.indexOf(text) === -1) {
            throw new UiMismatchError(`"${text}" is not a known export checkbox label`);
        }
    }

    // Ticks one of the export dialog's content check boxes through its label, as a user does.
    function clickExportCheckboxLabel(doc, text) {
        knownExportCheckboxLabel(text);
        const label = only(elementsByText(doc, 'label', text), `export checkbox label "${text}"`);
        clickAllowed(label, text);
    }

    // Fallback for a label click that did not reach input.checked.
    function clickExportCheckboxInput(doc, text) {
        knownExportCheckboxLabel(text);
        clickAllowed(resolveExportCheckbox(doc, text).input, text);
    }

    // Chooses the TXT format unless it is chosen; whether it clicked. A disabled, unchosen TXT
    // is a UI mismatch.
    function clickTxtRadioIfNeeded(doc) {
        const txt = resolveExportControls(doc).txt;
        if (txt.checked) {
            return false;
        }
        if (txt.disabled) {
            throw new UiMismatchError('TXT radio is disabled and not selected');
        }
        clickAllowed(txt.input, 'TXT');
        return true;
    }

    // Confirms the export, which starts the download.
    function clickExportConfirmButton(doc) {
        const button = resolveExportControls(doc).confirmButton;
        clickAllowed(button, visibleText(button));
    }

    // Closes the export dialog without exporting.
    function clickExportCancelButton(doc) {
        const button = only(elementsByText(doc, 'button', 'キャンセル'), 'export cancel button');
        clickAllowed(button, visibleText(button));
    }

    // ---- phases and probes ----------------------------------------------------------------

    // Which page the window shows, from its address and the open note's state: the export dialog,
    // a note by its summary's state, the sign-in, the note list, home, or unknown.
    function detectPhase(doc, url) {
        const address = String(url == null ? '' : url);
        if (isExportDialogOpen(doc)) {
            return PHASE.exportDialog;
        }
        if (extractNoteId(address) !== null) {
            switch (detectSummaryState(doc).state) {
            case 'unsummarized':
                return PHASE.noteUnsummarized;
            case 'generating':
                return PHASE.noteGenerating;
            case 'summarized':
                return PHASE.noteSummarized;
            default:
                return PHASE.noteUiMismatch;
            }
        }
        if (address.indexOf('/login') !== -1) {
            return PHASE.login;
        }
        if (/\/note(\/|$|\?)/.test(address)) {
            return PHASE.noteList;
        }
        if (/\/home(\/|$|\?)/.test(address)) {
            return PHASE.home;
        }
        return PHASE.unknown;
    }

    function noteTitleText(doc) {
        const el = doc.querySelector(NOTE_CONTENT_SELECTOR + ' h1');
        return el ? el.textContent : null;
    }

    // What the driver reads while it waits for a note to open. The note id lets it tell the page it
    // asked for from the one that was still showing.
    function probeNoteDetail(doc, url) {
        return {phase: detectPhase(doc, url), noteId: extractNoteId(url), title: noteTitleText(doc)};
    }

    // Complete whenever the summary state reads as summarised: after its synchronisation HiNotes
    // shows "今すぐ生成" again, or only the template's headings, and neither is the composite signal
    // of detectGenerationComplete, which that page would never show again.
    function probeGenerationComplete(doc, url) {
        return {
            phase: detectPhase(doc, url),
            noteId: extractNoteId(url),
            complete: detectSummaryState(doc).state === 'summarized',
            title: noteTitleText(doc),
        };
    }

    function errorText(e) {
        if (e && e.message) {
            return e.message;
        }
        return String(e);
    }

    function onlyInPhases(phases) {
        return (ctx) =>
            phases.indexOf(ctx.phase) === -1 ? `現在のフェーズ (${ctx.phase}) では確認できない` : null;
    }

    function checkNoteTitle(ctx) {
        const pane = ctx.doc.querySelector(NOTE_CONTENT_SELECTOR);
        if (!pane || pane.nodeType !== 1) {
            throw new UiMismatchError('#note-content-area がない');
        }
        const h1s = toArray(pane.querySelectorAll('h1'));
        if (h1s.length !== 1) {
            const items = h1s.map(
                (el) => `"${visibleText(el)}"${isRendered(el) ? '' : '(未レイアウト)'} [${domPath(el)}]`);
            throw new UiMismatchError(
                `#note-content-area 内の h1 が ${h1s.length} 件: ` +
                (items.length ? items.join(' / ') : '(なし)'));
        }
        const title = visibleText(h1s[0]);
        if (title === '') {
            throw new UiMismatchError('`h1` が空');
        }
        return `h1: "${title}"`;
    }

    function checkUnsummarizedSignals(ctx) {
        const customize = customizeHeadings(ctx.doc).length;
        const generate = summaryGenerateButtons(ctx.doc);
        if (generate.length !== 1) {
            throw new UiMismatchError(`要約付き生成ボタンが ${generate.length} 件（1 件を期待）`);
        }
        const label = visibleText(generate[0]);
        if (customize === 1) {
            return `h2 \`要約をカスタマイズ\` ×1 / button \`${label}\` ×1`;
        }
        if (hasSummaryModeChooser(ctx.doc)) {
            return `モード切替（文字起こしと要約 / 文字起こしのみ）/ button \`${label}\` ×1`;
        }
        throw new UiMismatchError(`customize=${customize} かつモード切替も無い（どちらかを期待）`);
    }

    function checkExportControls(ctx) {
        const controls = resolveExportControls(ctx.doc);
        const states = EXPORT_CHECKBOX_LABELS
            .map((text) => `${text}=${controls.checkboxes[text].checked ? '✓' : '×'}`)
            .join(' / ');
        const txt = `TXT: checked=${controls.txt.checked}, disabled=${controls.txt.disabled}`;
        const toClick = controls.labelsToClick.length ?
            controls.labelsToClick.map((item) => item.text).join(', ') :
            'なし';
        return `${states} / ${txt} / 要クリック: ${toClick}`;
    }

    const unsummarizedOnly = onlyInPhases([PHASE.noteUnsummarized]);
    const summarizedOnly = onlyInPhases([PHASE.noteSummarized]);

    const PROBE_CHECKS = [
        {
            id: 'action-denylist',
            label: '禁止操作が拒否リストで止まる',
            skip: () => null,
            run: () => {
                FORBIDDEN_ACTION_LABELS.forEach((label) => {
                    let refused = false;
                    try {
                        assertActionAllowed(label);
                    } catch (e) {
                        refused = !!e && e.name === 'ForbiddenActionError';
                    }
                    if (!refused) {
                        throw new Error(`\`${label}\` が拒否されなかった`);
                    }
                });
                return 'ForbiddenActionError で停止: ' + FORBIDDEN_ACTION_LABELS.join(' / ');
            },
        },
        {
            id: 'note-id',
            label: 'URL からノート ID を抽出',
            skip: onlyInPhases(NOTE_PHASES),
            run: (ctx) => {
                if (ctx.noteId === null) {
                    throw new UiMismatchError('URL にノート ID がない');
                }
                return ctx.noteId;
            },
        },
        {
            id: 'note-title',
            label: 'ノート詳細の `h1`（#note-content-area 内・一覧のタイトルと対で検証する）',
            skip: onlyInPhases(NOTE_PHASES),
            run: checkNoteTitle,
        },
        {
            id: 'unsummarized-signals',
            label: '未要約シグナル（生成ボタン + カスタマイズ見出し or モード切替）',
            skip: unsummarizedOnly,
            run: checkUnsummarizedSignals,
        },
        {
            id: 'template-buttons',
            label: 'テンプレート選択ボタン（既定 `通常会議`）',
            skip: unsummarizedOnly,
            run: (ctx) => {
                const button = findChoiceButton(ctx.doc, DEFAULT_TEMPLATE_NAME, normalizeTemplateLabel);
                if (!button) {
                    throw new UiMismatchError('`通常会議` に一致する button がない');
                }
                return `一致: "${visibleText(button)}"`;
            },
        },
        {
            id: 'combobox-language',
            label: '言語コンボボックス（label `言語` から解決）',
            skip: unsummarizedOnly,
            run: (ctx) => '解決: aria-expanded=' + resolveComboboxByLabel(ctx.doc, '言語').expanded,
        },
        {
            id: 'combobox-model',
            label: 'AI モデルコンボボックス（label `AIモデル` から解決）',
            skip: unsummarizedOnly,
            run: (ctx) => '解決: aria-expanded=' + resolveComboboxByLabel(ctx.doc, 'AIモデル').expanded,
        },
        {
            id: 'generation-complete',
            label: '生成完了の複合シグナル',
            skip: summarizedOnly,
            run: (ctx) => {
                if (!detectGenerationComplete(ctx.doc)) {
                    throw new UiMismatchError('完了シグナルが揃っていない');
                }
                return '生成ボタン消失 + h2 `文字起こし` + 下部音源';
            },
        },
        {
            id: 'more-menu-button',
            label: '三点メニューボタン（音源→アクションバーから解決）',
            skip: summarizedOnly,
            run: (ctx) => {
                resolveMoreMenuButton(ctx.doc);
                return 'アクションバー（子 4 件）の 4 番目から 1 件に解決';
            },
        },
        {
            id: 'menu-export-item',
            label: '三点メニュー内 `エクスポート` 項目',
            skip: (ctx) => ctx.doc.querySelector('[role="menu"]') ?
                null :
                'メニューが開かれていない（三点メニューを開いた状態で再実行）',
            run: (ctx) => {
                only(elementsByText(ctx.doc, '[role="menuitem"]', 'エクスポート'), 'export menuitem');
                const deleteItems = elementsByText(ctx.doc, '[role="menuitem"]', '削除').length;
                return `menuitem \`エクスポート\` ×1（同メニューの \`削除\` ${deleteItems} 件は拒否リスト対象）`;
            },
        },
        {
            id: 'export-controls',
            label: 'エクスポート画面のチェック項目と TXT 選択',
            skip: onlyInPhases([PHASE.exportDialog]),
            run: checkExportControls,
        },
    ];

    function mismatchDetail(e) {
        const name = (e && e.name) || 'Error';
        return `${name}: ${errorText(e)}`;
    }

    // Read-only: a click here could spend the user's generation allowance or destroy data.
    function runContractProbe(doc, url) {
        let phase = PHASE.unknown;
        let noteId = null;
        try {
            phase = detectPhase(doc, url);
            noteId = extractNoteId(url);
        } catch (e) {
            phase = PHASE.unknown;
        }
        const ctx = {doc: doc, url: url, phase: phase, noteId: noteId};
        const checks = PROBE_CHECKS.map((check) => {
            const entry = {id: check.id, label: check.label, status: 'ok', detail: ''};
            try {
                const reason = check.skip(ctx);
                if (reason) {
                    entry.status = 'skipped';
                    entry.detail = reason;
                    return entry;
                }
                entry.detail = String(check.run(ctx));
            } catch (e) {
                entry.status = 'mismatch';
                entry.detail = mismatchDetail(e);
            }
            return entry;
        });
        return {url: url, noteId: noteId, phase: phase, checks: checks};
    }

    // ---- the driver's operations ----------------------------------------------------------
    // The native side asks for a step by its name, with its arguments as JSON data; each step
    // answers plain JSON. Its pacing, time limits and retries are the native side's.

    function pageAddress(doc) {
        return doc.location ? doc.location.href : '';
    }

    function noteListLabels(doc) {
        return resolveNoteListRows(doc).map((row) => row.label);
    }

    // The list is read, then scrolled to its end. Until past the next look, even a late one, it is
    // kept at its end as its older rows arrive, so that a long list loads as fast as the site gives
    // its rows, not one screen per look.
    function readNoteListAndKeepAtEnd(doc, keepMs) {
        const labels = noteListLabels(doc);
        const end = scrollNoteListToEnd(doc);
        keepNoteListAtEnd(doc, Number(keepMs));
        return {
            labels: labels,
            scrolled: end.scrolled,
            atBottom: end.atBottom,
            entries: end.entries,
            phase: detectPhase(doc, pageAddress(doc)),
        };
    }

    // Answers before the page goes, so that the answer is not lost with it; false when the page is
    // at that address already.
    function navigateTo(doc, address) {
        const view = doc.defaultView;
        const target = String(address);
        if (view.location.href === target) {
            return false;
        }
        view.setTimeout(() => {
            view.location.href = target;
        }, 0);
        return true;
    }

    // The page asks for `address` in the background and tells what the previous ask heard:
    // {heard: {status} | {error} | null}. An ask not answered within `limitMs` is given up.
    const siteWatch = {heard: null, asking: false};

    function watchSite(doc, address, limitMs) {
        const view = doc.defaultView;
        const heard = siteWatch.heard;
        siteWatch.heard = null;
        if (!siteWatch.asking) {
            siteWatch.asking = true;
            const abort = new view.AbortController();
            const timer = view.setTimeout(() => abort.abort(), Number(limitMs));
            const options = {
                cache: 'no-store',
                credentials: 'same-origin',
                redirect: 'manual',
                signal: abort.signal,
            };
            view.fetch(String(address), options)
                .then((response) => {
                    siteWatch.heard = {status: response.type === 'opaqueredirect' ? 0 : response.status};
                }, (e) => {
                    siteWatch.heard = {error: String(e)};
                })
                .then(() => {
                    view.clearTimeout(timer);
                    siteWatch.asking = false;
                });
        }
        return {heard: heard};
    }

    function readExportCheckboxStates(doc) {
        const checkboxes = resolveExportControls(doc).checkboxes;
        const states = {};
        Object.keys(checkboxes).forEach((text) => {
            states[text] = {checked: checkboxes[text].checked, disabled: checkboxes[text].input.disabled};
        });
        return states;
    }

    function readExportLabelsToClick(doc) {
        return resolveExportControls(doc).labelsToClick.map((item) => item.text);
    }

    // HiNotes keeps the summary out of the export until it has synchronised the note.
    function isSummaryCheckboxDisabled(doc) {
        return resolveExportControls(doc).checkboxes['要約'].input.disabled;
    }

    function trimmed(text) {
        return String(text).trim();
    }

    // Steps that only act answer null.
    function acting(step) {
        return (doc, args) => {
            step(doc, args);
            return null;
        };
    }

    const OPERATIONS = Object.freeze(Object.assign(Object.create(null), {
        ready: () => true,
        readPhase: (doc) => ({phase: detectPhase(doc, pageAddress(doc))}),
        readNoteListShown: (doc) => ({phase: detectPhase(doc, pageAddress(doc)), shown: noteListShown(doc)}),
        readSummaryStateReason: (doc) => detectSummaryState(doc).reason || null,
        probeNoteDetail: (doc) => probeNoteDetail(doc, pageAddress(doc)),
        probeGenerationComplete: (doc) => probeGenerationComplete(doc, pageAddress(doc)),
        navigateTo: (doc, args) => navigateTo(doc, args.address),
        watchSite: (doc, args) => watchSite(doc, args.address, args.limitMs),
        readNoteListLabels: noteListLabels,
        readNoteListAndKeepAtEnd: (doc, args) => readNoteListAndKeepAtEnd(doc, args.keepAtEndMs),
        clickNoteListRow: acting((doc, args) => clickNoteListRow(doc, args.label, args.position)),
        clickNoteListRowByDateTimeOrScroll:
            (doc, args) => clickNoteListRowByDateTimeOrScroll(doc, args.dateTime),
        readTemplateLabels: (doc) => ({labels: readTemplateButtonLabels(doc)}),
        clickTemplateChoice: acting((doc, args) => clickTemplateChoice(doc, args.template)),
        openLanguageChoice: acting((doc) => openCombobox(doc, '言語')),
        chooseLanguage: acting((doc, args) => clickComboboxOption(doc, args.language, trimmed)),
        openModelChoice: acting((doc) => openCombobox(doc, 'AIモデル')),
        chooseModel: acting((doc, args) => clickComboboxOption(doc, args.model, normalizeModelLabel)),
        clickGenerateButton: acting(clickGenerateButton),
        clickMoreMenuButton: acting(clickMoreMenuButton),
        clickExportMenuItem: acting(clickExportMenuItem),
        isSummaryCheckboxDisabled: isSummaryCheckboxDisabled,
        clickExportCancelButton: acting(clickExportCancelButton),
        readExportLabelsToClick: readExportLabelsToClick,
        clickExportCheckboxLabel: acting((doc, args) => clickExportCheckboxLabel(doc, args.label)),
        clickExportCheckboxInput: acting((doc, args) => clickExportCheckboxInput(doc, args.label)),
        readExportCheckboxStates: readExportCheckboxStates,
        clickTxtRadioIfNeeded: clickTxtRadioIfNeeded,
        clickExportConfirmButton: acting(clickExportConfirmButton),
    }));

    // Only a name of the table runs; anything else, an inherited member's name included, is
    // refused. Arguments that are no object count as none.
    function callOperation(doc, name, args) {
        const known = typeof name === 'string' && Object.prototype.hasOwnProperty.call(OPERATIONS, name);
        if (!known) {
            throw new Error(`unknown operation: ${JSON.stringify(String(name))}`);
        }
        const given = args !== null && typeof args === 'object' && !Array.isArray(args) ? args : {};
        const value = OPERATIONS[name](doc, given);
        return value === undefined ? null : value;
    }

    global.__VELLUMTRACK_HINOTES_CONTRACT__ = Object.freeze({
        UiMismatchError: UiMismatchError,
        ForbiddenActionError: ForbiddenActionError,
        FORBIDDEN_ACTION_LABELS: FORBIDDEN_ACTION_LABELS,
        EXPORT_CHECKBOX_LABELS: EXPORT_CHECKBOX_LABELS,
        assertActionAllowed: assertActionAllowed,
        extractNoteId: extractNoteId,
        detectSummaryState: detectSummaryState,
        detectGenerationComplete: detectGenerationComplete,
        normalizeTemplateLabel: normalizeTemplateLabel,
        normalizeModelLabel: normalizeModelLabel,
        findChoiceButton: findChoiceButton,
        resolveComboboxByLabel: resolveComboboxByLabel,
        findComboboxOption: findComboboxOption,
        resolveExportControls: resolveExportControls,
        resolveMoreMenuButton: resolveMoreMenuButton,
        resolveNoteListRows: resolveNoteListRows,
        clickNoteListRow: clickNoteListRow,
        resolveNoteListRowByDateTime: resolveNoteListRowByDateTime,
        clickNoteListRowByDateTime: clickNoteListRowByDateTime,
        clickNoteListRowByDateTimeOrScroll: clickNoteListRowByDateTimeOrScroll,
        scrollNoteListToEnd: scrollNoteListToEnd,
        keepNoteListAtEnd: keepNoteListAtEnd,
        clickTemplateChoice: clickTemplateChoice,
        readTemplateButtonLabels: readTemplateButtonLabels,
        openCombobox: openCombobox,
        clickComboboxOption: clickComboboxOption,
        clickGenerateButton: clickGenerateButton,
        clickExportCheckboxLabel: clickExportCheckboxLabel,
        clickExportCheckboxInput: clickExportCheckboxInput,
        clickTxtRadioIfNeeded: clickTxtRadioIfNeeded,
        clickExportConfirmButton: clickExportConfirmButton,
        clickExportCancelButton: clickExportCancelButton,
        clickMoreMenuButton: clickMoreMenuButton,
        clickExportMenuItem: clickExportMenuItem,
        detectPhase: detectPhase,
        runContractProbe: runContractProbe,
        probeNoteDetail: probeNoteDetail,
        probeGenerationComplete: probeGenerationComplete,
        OPERATION_NAMES: Object.freeze(Object.keys(OPERATIONS)),
        callOperation: callOperation,
    });
})(typeof globalThis !== 'undefined' ? globalThis : this);
