parent.postMessage({
  initRanHere: window.__order !== undefined,
  ipcHere: window.__VELLUMTRACK_IPC__ !== undefined,
}, '*');
