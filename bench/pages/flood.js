// A hostile page of the HiNotes window: once the bench calls flood(), it sends `count` messages
// of about 16 MiB each to submit_bridge_result, all at once, and reports in the title how they
// ended. Shapes: "strings" (an answer whose value is one long text), "arrays" (an answer whose
// value is [[],[],…]), "args-arrays" (the argument itself [[],[],…]), "empty-strings" (the
// argument ["","",…]).
const ipc = window.__VELLUMTRACK_IPC__;
const params = new URLSearchParams(location.search);
const shape = params.get('shape');
const count = Number(params.get('count') || '30');
const size = 16 * 1024 * 1024 - 1024;

function argsOf() {
  const elements = Math.floor(size / 3);
  switch (shape) {
    case 'strings':
      return { json: JSON.stringify({ id: 1, ok: true, value: 'a'.repeat(size - 64) }) };
    case 'arrays':
      return { json: '{"id":1,"ok":true,"value":[' + '[],'.repeat(elements - 20) + '[]]}' };
    case 'args-arrays':
      return { json: Array.from({ length: elements }, () => []) };
    case 'empty-strings':
      return { json: new Array(elements).fill('') };
    default:
      throw new Error('unknown shape ' + shape);
  }
}

window.flood = () => {
  const args = argsOf();
  const sent = Array.from({ length: count }, () => ipc.invoke('submit_bridge_result', args).then(
    () => 'resolved', (error) => 'rejected ' + String(error).slice(0, 60)));
  Promise.all(sent).then((outcomes) => {
    const tally = {};
    for (const outcome of outcomes) tally[outcome] = (tally[outcome] || 0) + 1;
    document.title = 'done ' + JSON.stringify(tally);
  });
  return null;
};
document.title = 'ready';
