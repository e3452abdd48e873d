const ipc = window.__VELLUMTRACK_IPC__;
const ticks = [];
let round = 0;
(async () => {
  const stopTicks = await ipc.listen('tick', ({ event, payload }) => ticks.push([event, payload]));
  await ipc.listen('done', async () => {
    round += 1;
    if (round === 1) {
      const seen = ticks.slice();
      await stopTicks();
      await ipc.invoke('report', { round, ticks: seen });
      await ipc.invoke('emit_again');
    } else {
      await ipc.invoke('report', { round, ticks: ticks.length });
    }
  });
  await ipc.invoke('ready');
})();
