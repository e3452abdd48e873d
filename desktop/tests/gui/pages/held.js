const ipc = window.__VELLUMTRACK_IPC__;
(async () => {
  await ipc.listen('link', ({ payload }) => ipc.invoke('report', { payload }));
  await ipc.invoke('ready');
})();
