window.opener.postMessage('hello from ' + location.pathname, '*');
