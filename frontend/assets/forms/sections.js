// The form sections that the wizard and the settings screen share: the summary conditions and the
// daily schedule. A section reads and patches the screen's values through its context.

import {invokeCommand} from '../lib/backend.js';
import {el} from '../lib/dom.js';
import {HINOTES_LANGUAGE_OPTIONS, HINOTES_MODEL_OPTIONS, HINOTES_TEMPLATE_OPTIONS} from '../lib/catalogues.js';
import {catalogueSelect, numberField, timeField, toggleField} from './fields.js';

export const SUMMARY_CONDITIONS_LEAD = 'HiNotes に渡すテンプレート・言語・モデルと、1回あたりの処理量を設定します。';
export const SCHEDULE_LEAD = '毎日決まった時刻に、自動で処理を実行します。';
const LIMIT_HINT_LIMITED = '1回の実行で処理するノート数の上限です。';
const LIMIT_HINT_UNLIMITED = '上限を設けず、見つかった未要約ノートを最後まで処理します。';
const WAIT_HINT =
    'ウィンドウが表示された後、各ノートの処理を始めるまでの待機時間です。HiDock 本体からのデータ転送が完了するのを待つために使います。';
export const TIME_HINT = '24時間表記です。毎日この時刻に実行します。';
// What to do where this session has no systemd user manager to run the daily timer.
export const SCHEDULE_NO_MANAGER_REMEDY =
    'デスクトップに通常どおりログインしたセッションで Vellumtrack を起動し直してから、定期実行を設定し直してください。' +
    'それまでは、ダッシュボードの「実行」から手動で処理できます。';
const SCHEDULE_CANNOT_RUN_TEXT =
    'このセッションでは systemd のユーザーマネージャーに接続できないため、定期実行を有効にして保存することはできません。' +
    SCHEDULE_NO_MANAGER_REMEDY;

// The schedule as stored after the daily timer refused it: the back end keeps it switched off.
export async function storedScheduleAfterRefusal(sent) {
    try {
        const view = await invokeCommand('load_settings');
        if (view && view.schedule) {
            return view.schedule;
        }
    } catch {
        // As the back end stores it.
    }
    return {...sent, enabled: false};
}

// The summary conditions' fields over whatever holds them: `values` has the template, language,
// model, waitMinutes, maxNotesPerRun and unlimited; `on` a callback for each; `errorOf` the error
// shown under a numeric field, if any.
export function summaryConditionFields(values, on, errorOf = () => null) {
    const unlimited = values.unlimited;
    return [
        catalogueSelect('HiNotesテンプレート', HINOTES_TEMPLATE_OPTIONS, values.template, on.template,
                        {allowCustom: false}),
        catalogueSelect('言語', HINOTES_LANGUAGE_OPTIONS, values.language, on.language, {allowCustom: false}),
        catalogueSelect('HiNotesモデル', HINOTES_MODEL_OPTIONS, values.model, on.model, {allowCustom: false}),
        numberField('待機時間（分）', values.waitMinutes, on.waitMinutes,
                    {sub: WAIT_HINT, error: errorOf('wait_minutes')}),
        numberField('1回の処理件数上限', values.maxNotesPerRun, on.maxNotesPerRun, {
            error: errorOf('max_notes_per_run'),
            disabled: unlimited,
            sub: unlimited ? LIMIT_HINT_UNLIMITED : LIMIT_HINT_LIMITED,
            check: {label: '上限を設けない', checked: unlimited, onChange: on.unlimited},
        }),
    ];
}

// The summary conditions over the settings screen's context: the HiNotes choices go into
// hinotes_summary, the two numbers through the context's own setters while they are typed.
export function summaryConditionsSection(ctx) {
    const summaryChange = (member) => (value) => {
        ctx.patch({hinotes_summary: {...ctx.view.hinotes_summary, [member]: value}});
    };
    const summary = ctx.view.hinotes_summary || {};
    return summaryConditionFields({
        template: summary.template,
        language: summary.language,
        model: summary.model,
        waitMinutes: ctx.waitMinutes,
        maxNotesPerRun: ctx.maxNotesPerRun,
        unlimited: ctx.view.max_notes_per_run_unlimited === true,
    }, {
        template: summaryChange('template'),
        language: summaryChange('language'),
        model: summaryChange('model'),
        waitMinutes: (value) => ctx.setWaitMinutes(value),
        maxNotesPerRun: (value) => ctx.setMaxNotesPerRun(value),
        unlimited: (checked) => {
            ctx.patch({max_notes_per_run_unlimited: checked});
            ctx.render();
        },
    }, (key) => ctx.fieldError(key));
}

// `ctx.scheduleCannotRun`, when the context knows it, warns as soon as the schedule is switched on
// in a session that could not run it, instead of only when it is saved.
export function scheduleSection(ctx) {
    const schedule = ctx.view.schedule || {enabled: false, time: null};
    const parts = [toggleField('定期実行を有効にする', schedule.enabled === true, (enabled) => {
        ctx.patch({schedule: {...ctx.view.schedule, enabled}});
        ctx.render();
    })];
    if (schedule.enabled === true && ctx.scheduleCannotRun === true) {
        parts.push(el('p', {class: 'result warn schedule-cannot-run', text: SCHEDULE_CANNOT_RUN_TEXT, attrs: {role: 'status'}}));
    }
    if (schedule.enabled === true) {
        parts.push(timeField('実行時刻', schedule.time ?? '', (time) => {
            ctx.patch({schedule: {...ctx.view.schedule, time}});
        }, {sub: TIME_HINT, error: ctx.fieldError('schedule')}));
    }
    parts.push(el('div', {class: 'settings-note'}, [
        el('p', {class: 'settings-note__title', text: '完了のお知らせ'}),
        el('p', {
            class: 'settings-note__sub',
            text: '実行が終わると、デスクトップの通知でお知らせします。定期実行と、画面から実行したときの両方が対象です。',
        }),
    ]));
    return parts;
}
