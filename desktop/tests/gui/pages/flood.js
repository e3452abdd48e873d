// Three large messages sent while the native side keeps its reader busy: the third passes what a
// window may have in flight and is refused at once, which the title shows.
const ipc = window.__VELLUMTRACK_IPC__;
const outcome = (promise) => promise.then((v) => 'resolved ' + v, (e) => 'rejected ' + e);
(async () => {
  const { size, character } = await ipc.invoke('ready', {});
  const text = character.repeat(size);
  const sent = [1, 2, 3].map(() => outcome(ipc.invoke('measure', { text })));
  document.title = 'third ' + (await sent[2]);
  await ipc.invoke('report', { outcomes: await Promise.all(sent) });
})();
