// The file comes from a blob, as a web application's export does.
window.addEventListener('load', () => {
  const link = document.getElementById('note');
  link.href = URL.createObjectURL(new Blob(['the note\n'], { type: 'text/plain' }));
  link.click();
});
