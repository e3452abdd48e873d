// The ledger's and the schedule's words as the dashboard shows them.

import {SCHEDULE_NO_MANAGER_REMEDY} from '../forms/sections.js';

export const NOTE_STATE_LABELS = Object.freeze({
    detected: '検出済み',
    hinotes_generating: 'HiNotes要約生成中',
    hinotes_generated: 'HiNotes要約生成済み',
    export_pending: 'エクスポート待ち',
    exported: 'エクスポート済み',
    resummarizing: '再要約中',
    completed: '完了',
    retry_pending: '再試行待ち',
    stopped: '停止（再試行上限）',
});

export const NOTE_STATE_BADGES = Object.freeze({
    detected: 'muted',
    hinotes_generating: 'muted',
    hinotes_generated: 'muted',
    export_pending: 'muted',
    exported: 'muted',
    resummarizing: 'muted',
    completed: 'ok',
    retry_pending: 'warn',
    stopped: 'warn',
});

export const ERROR_CATEGORY_LABELS = Object.freeze({
    login_lost: 'ログイン切れ',
    ui_mismatch: '画面変更',
    timeout: 'タイムアウト',
    api_error: 'APIエラー',
    other: 'エラー',
});

export const SCHEDULE_RESULT_LABELS = Object.freeze({completed: '完了', failed: '失敗'});
export const SCHEDULE_NOT_REGISTERED_TEXT =
    '定期実行のタイマーが登録されていないため、自動では実行されません。設定の「定期実行」タブで保存し直してください。';
export const SCHEDULE_NO_MANAGER_TEXT =
    'このセッションでは systemd のユーザーマネージャーに接続できないため、定期実行は自動では実行されません。' +
    SCHEDULE_NO_MANAGER_REMEDY;
export const SCHEDULE_CHECKING_TEXT = '定期実行のタイマーの状態を確認しています…';
