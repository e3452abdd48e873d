window.addEventListener('load', () => {
  const confirmed = confirm('続けますか?');
  alert('完了しました');
  window.__VELLUMTRACK_IPC__.invoke('report', { confirmed });
});
