// A cross-origin (sandboxed) sub-frame tries every way in; the top page reports what it saw.
const frameScript = `
  const tried = {};
  const attempt = (name, fn) => { try { tried[name] = String(fn()); } catch (e) { tried[name] = 'threw ' + e.name; } };
  attempt('ownObject', () => typeof window.__VELLUMTRACK_IPC__);
  attempt('handler', () => typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vellumtrack));
  attempt('parentObject', () => typeof parent.__VELLUMTRACK_IPC__.invoke);
  attempt('parentDocument', () => parent.document.dispatchEvent(new CustomEvent('vellumtrack:ipc-request',
      { detail: JSON.stringify({ id: 99, cmd: 'echo', args: { value: 'frame' } }) })));
  attempt('ownDocument', () => document.dispatchEvent(new CustomEvent('vellumtrack:ipc-request',
      { detail: JSON.stringify({ id: 98, cmd: 'echo', args: { value: 'frame' } }) })));
  parent.postMessage(JSON.stringify(tried), '*');
`;
window.addEventListener('message', async (event) => {
  const ipc = window.__VELLUMTRACK_IPC__;
  const last = await ipc.invoke('echo', { value: 'top' });
  await ipc.invoke('report', { frame: JSON.parse(event.data), last });
});
window.addEventListener('DOMContentLoaded', () => {
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.srcdoc = '<script>' + frameScript + '<' + '/script>';
  document.body.append(frame);
});
