const ipc = window.__VELLUMTRACK_IPC__;
const tricky = "</script><script>document.title='pwned'</script>\u2028'); document.title='pwned';//\"";
const calls = [
  ['echo', { value: { n: 1, list: [true, null, 'x'] } }],
  ['echo', { value: tricky }],
  ['slow_echo', { value: 'from a worker' }],
  ['echo_text', { ok: true, text: '{"a":[1,"\u2028</script>"]}' }],
  ['echo_text', { ok: false, text: '"denied"' }],
  ['echo_text', { ok: true, text: '{"a":' }],
  ['forbidden', {}],
  ['Echo', { value: 1 }],
  ['unknown_but_allowed', {}],
  ['needs_text', {}],
  ['needs_text', { text: 5 }],
  ['throws', {}],
  ['drops', {}],
  ['plugin:event|listen', { event: 'bad name!', handler: 1 }],
  ['plugin:opener|open_url', { url: 'https://example.org/' }],
  ['plugin:nobody|nothing', {}],
];
(async () => {
  const results = [];
  for (const [name, args] of calls) {
    try {
      results.push({ ok: true, value: await ipc.invoke(name, args) });
    } catch (error) {
      results.push({ ok: false, value: error });
    }
  }
  results.push({ ok: true, value: document.title });
  await ipc.invoke('report', { results });
})();
