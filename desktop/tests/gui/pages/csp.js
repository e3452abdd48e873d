const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
window.addEventListener('load', async () => {
  const response = await fetch(location.href);
  await window.__VELLUMTRACK_IPC__.invoke('report', {
    inlineRan: window.__inlineRan === true,
    csp: response.headers.get('content-security-policy'),
    type: response.headers.get('content-type'),
    violations,
  });
});
