// Icons of the icon set for buttons the editor draws itself, outside React (fold toggles,
// section arrows): the same drawing as the set's components, as a plain SVG element.

import * as chevronDown from 'lucide-react/icons/chevron-down';
import * as chevronRight from 'lucide-react/icons/chevron-right';

type IconNode = [tag: string, attributes: Record<string, string>][];
// The set's modules carry their drawing beside the component; its typings only name the component.
const drawingOf = (module: unknown): IconNode => (module as { __iconData: { node: IconNode } }).__iconData.node;
const DRAWINGS = { 'chevron-down': drawingOf(chevronDown), 'chevron-right': drawingOf(chevronRight) };

const SVG = 'http://www.w3.org/2000/svg';

export function domIcon(name: keyof typeof DRAWINGS, size = 14): SVGSVGElement {
  const svg = document.createElementNS(SVG, 'svg');
  const attrs: Record<string, string> = {
    width: String(size),
    height: String(size),
    viewBox: '0 0 24 24',
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': '2',
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'aria-hidden': 'true',
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, v);
  for (const [tag, a] of DRAWINGS[name]) {
    const child = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(a)) if (k !== 'key') child.setAttribute(k, v);
    svg.append(child);
  }
  return svg;
}
