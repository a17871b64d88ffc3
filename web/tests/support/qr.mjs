// Reads the two-factor picture back: the dark and light modules the page
// drew, compared with the symbol the encoder makes of the link's URI.
import QRCode from 'qrcode';

const MARGIN = 1;

// The modules of the picture in `selector`, row by row, as '1' and '0'.
export async function modulesShown(page, selector, size) {
  return page.evaluate(
    ([sel, n, margin]) => {
      const img = document.querySelector(sel);
      const w = img.naturalWidth;
      const canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      const scale = w / (n + 2 * margin);
      const rows = [];
      for (let r = 0; r < n; r++) {
        let row = '';
        for (let c = 0; c < n; c++) {
          const x = Math.floor((c + margin + 0.5) * scale);
          const y = Math.floor((r + margin + 0.5) * scale);
          const [red] = g.getImageData(x, y, 1, 1).data;
          row += red < 128 ? '1' : '0';
        }
        rows.push(row);
      }
      return { width: w, height: img.naturalHeight, rows };
    },
    [selector, size, MARGIN],
  );
}

export function modulesOf(text) {
  const { modules } = QRCode.create(text);
  const rows = [];
  for (let r = 0; r < modules.size; r++) {
    let row = '';
    for (let c = 0; c < modules.size; c++) row += modules.get(r, c) ? '1' : '0';
    rows.push(row);
  }
  return { size: modules.size, rows };
}
