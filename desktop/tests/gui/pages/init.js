window.__order = window.__order || [];
window.__order.push('page');
const order = window.__order.slice();
window.addEventListener('message', (event) => {
  window.__VELLUMTRACK_IPC__.invoke('report', {
    order,
    initSawNoBody: window.__initSawNoBody === true,
    frame: event.data,
  });
});
