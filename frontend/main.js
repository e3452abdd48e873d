// Placeholder until the real screens land: proves the command channel by loading the settings.
const status = document.getElementById('status');

async function loadSettings() {
  try {
    const view = await window.__VELLUMTRACK_IPC__.invoke('load_settings', {});
    status.textContent = view.setup_completed ? '設定を読み込みました。' : '初回設定はまだ済んでいません。';
  } catch (error) {
    status.textContent = String(error);
  }
}

loadSettings();
