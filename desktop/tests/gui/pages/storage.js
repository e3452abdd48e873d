if (location.search === '?set') {
  localStorage.setItem('sign-in', 'kept ' + location.pathname);
}
window.__VELLUMTRACK_IPC__.invoke('report', { value: localStorage.getItem('sign-in') });
