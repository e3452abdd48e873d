window.addEventListener('message', (event) => {
  window.__VELLUMTRACK_IPC__.invoke('report', { message: event.data });
});
window.addEventListener('load', () => {
  window.open('popup.html', '_blank', 'width=320,height=240');
});
