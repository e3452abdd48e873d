// A page that notices being taken for hidden: animation frames stop and timers slow to one tick a
// second. The token tells this document from a reloaded one.
const ipc = window.__VELLUMTRACK_IPC__;
const token = String(Math.random());

// Reports once `frames` animation frames and `ticks` ticks of a 10 ms timer have run.
window.measure = (frames, ticks) => {
  let seenFrames = 0;
  let seenTicks = 0;
  let reported = false;
  const timer = setInterval(() => {
    seenTicks += 1;
    report();
  }, 10);
  function report() {
    if (reported || seenFrames < frames || seenTicks < ticks) {
      return;
    }
    reported = true;
    clearInterval(timer);
    ipc.invoke('report', { visibility: document.visibilityState, token });
  }
  function frame() {
    seenFrames += 1;
    if (seenFrames < frames) {
      requestAnimationFrame(frame);
    }
    report();
  }
  requestAnimationFrame(frame);
};

window.download = () => {
  const link = document.createElement('a');
  link.download = 'cloaked.txt';
  link.href = URL.createObjectURL(new Blob(['saved while cloaked\n'], { type: 'text/plain' }));
  document.body.append(link);
  link.click();
};

// A command the native side keeps unanswered while it moves the window.
window.holdEcho = (value) =>
  ipc.invoke('slow_echo', { value }).then((echo) => ipc.invoke('report', { echo, token }));

ipc.invoke('ready', { token });
