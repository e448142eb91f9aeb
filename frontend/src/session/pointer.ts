// Where a pointer falls on the remote picture. The picture is shown as large
// as fits in its box, centred, with bars on the short sides; positions are
// fractions of the picture from 0 (left, top) to 1 (right, bottom).

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export function pointerPosition(box: Box, picture: { width: number; height: number }, px: number, py: number): { x: number; y: number } | null {
  if (box.width <= 0 || box.height <= 0 || picture.width <= 0 || picture.height <= 0) return null;
  const scale = Math.min(box.width / picture.width, box.height / picture.height);
  const shownW = picture.width * scale;
  const shownH = picture.height * scale;
  const x = (px - box.left - (box.width - shownW) / 2) / shownW;
  const y = (py - box.top - (box.height - shownH) / 2) / shownH;
  if (x < 0 || x > 1 || y < 0 || y > 1) return null;
  return { x, y };
}
