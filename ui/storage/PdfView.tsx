// A PDF drawn by pdf.js: each page on a canvas with its text laid over it, so that the text
// can be selected and copied. The web view's own PDF display is not used (WebKitGTK draws
// none for a file it did not load itself).

import { useEffect, useRef } from 'react';
import { GlobalWorkerOptions, TextLayer, getDocument, type PDFDocumentProxy } from 'pdfjs-dist/legacy/build/pdf.mjs';
import workerUrl from 'pdfjs-dist/legacy/build/pdf.worker.min.mjs?url';
import 'pdfjs-dist/web/pdf_viewer.css';

GlobalWorkerOptions.workerSrc = workerUrl;

/** Pages are drawn at this many CSS pixels per PDF point. */
const PAGE_SCALE = 1.25;

async function drawPage(doc: PDFDocumentProxy, n: number, into: HTMLElement, still: () => boolean): Promise<void> {
  const page = await doc.getPage(n);
  const viewport = page.getViewport({ scale: PAGE_SCALE });
  const ratio = window.devicePixelRatio || 1;
  const sheet = document.createElement('div');
  sheet.className = 'qm-pdf-page';
  sheet.dataset.page = String(n);
  sheet.style.width = `${viewport.width}px`;
  sheet.style.height = `${viewport.height}px`;
  // The text layer's own styles size its spans by this.
  sheet.style.setProperty('--scale-factor', String(viewport.scale));
  const canvas = document.createElement('canvas');
  canvas.width = Math.floor(viewport.width * ratio);
  canvas.height = Math.floor(viewport.height * ratio);
  canvas.style.width = `${viewport.width}px`;
  canvas.style.height = `${viewport.height}px`;
  const text = document.createElement('div');
  text.className = 'textLayer';
  sheet.append(canvas, text);
  into.append(sheet);
  const context = canvas.getContext('2d');
  if (!context) throw new Error('no canvas');
  await page.render({ canvasContext: context, viewport, transform: ratio === 1 ? undefined : [ratio, 0, 0, ratio, 0, 0] }).promise;
  if (!still()) return;
  await new TextLayer({ textContentSource: page.streamTextContent(), container: text, viewport }).render();
}

export function PdfView(props: { bytes: Uint8Array; name: string; onFailed(error: string): void }) {
  const host = useRef<HTMLDivElement>(null);
  const latest = useRef(props);
  latest.current = props;
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let gone = false;
    let doc: PDFDocumentProxy | null = null;
    const still = () => !gone;
    void (async () => {
      // The reader takes the bytes over to its worker: it gets a copy of its own.
      doc = await getDocument({ data: props.bytes.slice(), isEvalSupported: false }).promise;
      el.dataset.pages = String(doc.numPages);
      for (let n = 1; n <= doc.numPages && still(); n++) await drawPage(doc, n, el, still);
      if (still()) el.dataset.drawn = 'true';
    })().catch((err: unknown) => {
      if (!gone) latest.current.onFailed(err instanceof Error ? err.message : String(err));
    });
    return () => {
      gone = true;
      void doc?.destroy();
      el.replaceChildren();
      delete el.dataset.drawn;
    };
  }, [props.bytes]);
  return <div ref={host} className="qm-pdf" data-testid="pdf-view" aria-label={props.name} />;
}
