const ipc = window.__VELLUMTRACK_IPC__;
const $ = (id) => document.getElementById(id);
const show = (id, text) => { $(id).textContent = text; };

$('greet').addEventListener('click', async () => {
  try {
    show('greeting', await ipc.invoke('greet', { name: $('name').value }));
  } catch (error) {
    show('greeting', `エラー: ${error}`);
  }
});

$('ticks').addEventListener('click', async () => {
  $('tick-list').replaceChildren();
  const stop = await ipc.listen('tick', ({ payload }) => {
    const item = document.createElement('li');
    item.textContent = `tick ${payload}`;
    $('tick-list').append(item);
    if (payload === 5) stop();
  });
  await ipc.invoke('ticks', { count: 5 });
});

$('folder').addEventListener('click', async () => {
  const path = await ipc.invoke('pick_folder').catch((error) => `エラー: ${error}`);
  show('status', path === null ? '選択されませんでした' : String(path));
});

$('notify').addEventListener('click', () => {
  ipc.invoke('notify', { body: 'デモからの通知です' }).catch((error) => show('status', String(error)));
});

ipc.listen('deep-link://new-url', ({ payload }) => show('deep-link', payload.join(', ')));
ipc.invoke('plugin:deep-link|get_current').then((links) => {
  if (links) show('deep-link', links.join(', '));
});

// Saved into the Downloads folder under a free name.
$('download').addEventListener('click', () => {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob(['Vellumtrack desktop demo\n'], { type: 'text/plain' }));
  link.download = 'sample.txt';
  link.click();
});
