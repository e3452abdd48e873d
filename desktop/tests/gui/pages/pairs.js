// Long texts of characters outside the Basic Multilingual Plane, each two UTF-16 units: the
// message is taken out of the engine in slices, and none may cut a character in two. The two
// texts differ in one leading character, so that one of them puts a character across an edge.
const ipc = window.__VELLUMTRACK_IPC__;
(async () => {
  const { count } = await ipc.invoke('ready', {});
  const pairs = '\u{1F600}'.repeat(count);
  const measured = [];
  for (const head of ['a', 'ab']) {
    measured.push(await ipc.invoke('measure', { head, text: head + pairs }));
  }
  await ipc.invoke('report', { measured });
})();
