// What the user can choose from: HiNotes' templates, languages and models, the re-summary engines
// with their models, and what each engine shows.

function plainOptions(values) {
    return Object.freeze(values.map((value) => Object.freeze({value, label: value})));
}

export const HINOTES_TEMPLATE_OPTIONS = Object.freeze([
    Object.freeze({value: '通常会議', label: '通常会議（デフォルト）'}),
    ...plainOptions([
        '心理療法メモ (ベータ版)',
        '週次チームミーティング',
        '1on1ミーティング',
        'ビジネス通話',
        '講義録画',
        'メモ',
        'ポッドキャスト',
        'Daily Meeting',
        '日常通話',
        '授業',
    ]),
]);

export const HINOTES_LANGUAGE_OPTIONS = plainOptions([
    '自動', '日本語', 'English英語', '繁體中文繁体中国語', 'Deutschドイツ語', 'Françaisフランス語',
    'Españolスペイン語', 'Italianoイタリア語', 'Nederlandsオランダ語', 'Portuguêsポルトガル語',
    'Svenskaスウェーデン語', 'Polskiポーランド語', 'Shqipアルバニア語', 'العربيةアラビア語',
    'Հայերենアルメニア語', 'Azərbaycan diliアゼルバイジャン語', 'Башҡорт телеba', 'Euskaraバスク語',
    'Беларускаяベラルーシ語', 'বাংলাベンガル語', 'မြန်မာミャンマー語', 'Brezhonegブルトン語',
    'Българскиブルガリア語', 'Catalàカタロニア語', 'Hrvatskiクロアチア語', 'Češtinaチェコ語',
    'ភាសាខ្មែរクメール語', 'Danskデンマーク語', 'Esperantoエスペラント語', 'Eestiエストニア語',
    'English (Singapore)英語 (シンガポール)', 'Suomiフィンランド語', 'Galegoガリシア語', 'ქართულიジョージア語',
    'Ελληνικάギリシャ語', 'ગુજરાતીグジャラート語', 'עבריתヘブライ語', 'हिन्दीヒンディー語', 'Magyarハンガリー語',
    'Íslenskaアイスランド語', 'Bahasa Indonesiaインドネシア語', 'Basa Jawaジャワ語', 'ಕನ್ನಡカンナダ語',
    'Қазақ тіліカザフ語', 'Кыргызчаキルギス語', '한국어韓国語', 'Latinaラテン語', 'Latviešuラトビア語',
    'Lietuviųリトアニア語', 'Македонскиマケドニア語', 'Maltiマルタ語', 'Te Reo Māoriマオリ語', 'मराठीマラーティー語',
    'नेपालीネパール語', 'Norsk Bokmålノルウェー語(ブークモール)', 'پښتوパシュトゥー語', 'فارسیペルシア語',
    'ਪੰਜਾਬੀパンジャブ語', 'Românăルーマニア語', 'Русскийロシア語', 'Српскиセルビア語', 'සිංහලシンハラ語',
    'Slovenčinaスロバキア語', 'Slovenščinaスロベニア語', 'Soomaaliソマリ語', 'Kiswahiliスワヒリ語',
    'Tagalogフィリピノ語', 'Тоҷикӣタジク語', 'தமிழ்タミル語', 'తెలుగుテルグ語', 'ไทยタイ語', 'Türkçeトルコ語',
    'Українськаウクライナ語', 'اردوウルドゥー語', "O'zbekウズベク語", 'Tiếng Việtベトナム語', 'Cymraegウェールズ語',
]);

// HiNotes' summary models; those still in beta carry the mark in the list.
export const HINOTES_MODEL_OPTIONS = Object.freeze([
    ['GPT-5', false],
    ['GPT-5.4', true],
    ['GPT-4.1', false],
    ['Gemini 3.1 Pro', true],
    ['Gemini 3 Flash', true],
    ['Claude Sonnet 4.6', true],
    ['Claude Sonnet 4.5', true],
].map(([value, beta]) => Object.freeze({value, label: value, beta})));

const OPENAI_MODEL_OPTIONS = plainOptions(['gpt-5.4-mini', 'gpt-5.4-nano', 'gpt-5.6-luna']);

const CODEX_MODEL_OPTIONS = Object.freeze([
    Object.freeze({value: '', label: '既定（Codex CLI の設定に従う）'}),
    Object.freeze({value: 'gpt-5.6-terra', label: 'gpt-5.6-terra（バランス）'}),
    Object.freeze({value: 'gpt-5.6-luna', label: 'gpt-5.6-luna（軽量）'}),
    Object.freeze({value: 'gpt-5.4-mini', label: 'gpt-5.4-mini（軽量・前世代）'}),
]);

export const RESUMMARY_ENGINE_OPTIONS = Object.freeze([
    Object.freeze({
        value: 'openai_api',
        label: 'OpenAI API',
        sub: '登録した APIキーで直接呼び出します。OpenAI の従量課金が発生します。',
    }),
    Object.freeze({
        value: 'codex_cli',
        label: 'Codex CLI',
        sub: '自分でインストール・ログイン済みの Codex CLI を起動し、ChatGPT サブスクリプション枠で処理します。',
    }),
]);

const CODEX_USAGE_NOTICE =
    'この再要約は、あなたの PC にインストールされた Codex CLI を起動して実行します。消費するのは ChatGPT サブスクリプションの利用枠で、普段の ChatGPT 利用と共通です（使いすぎると通常の ChatGPT / Codex が一時的に使えなくなることがあります）。';

const ENGINE_PROFILES = Object.freeze({
    openai_api: Object.freeze({
        showApiKey: true,
        showCodexEnvironment: false,
        quotaNotice: null,
        showConsentTerms: false,
        modelLabel: 'OpenAIモデル（再要約）',
        modelOptions: OPENAI_MODEL_OPTIONS,
        modelKey: 'openai_model',
    }),
    codex_cli: Object.freeze({
        showApiKey: false,
        showCodexEnvironment: true,
        quotaNotice: CODEX_USAGE_NOTICE,
        showConsentTerms: true,
        modelLabel: 'Codexモデル（再要約）',
        modelOptions: CODEX_MODEL_OPTIONS,
        modelKey: 'codex_model',
    }),
});

// What the screens show for an engine; anything else is taken for the OpenAI API.
export function engineProfile(value) {
    return value === 'codex_cli' ? ENGINE_PROFILES.codex_cli : ENGINE_PROFILES.openai_api;
}
